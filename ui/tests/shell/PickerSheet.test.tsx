import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PickerSheet, type PickerOption } from "../../src/shell/PickerSheet";
import { render } from "./support";

const options = (n: number): PickerOption[] => Array.from({ length: n }, (_, i) => ({ value: `v${i}`, label: `Option ${i}` }));
const labels = () => [...document.querySelectorAll(".picker-label")].map((e) => e.textContent);
const type = (field: HTMLInputElement, text: string) =>
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });

afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("PickerSheet", () => {
  it("offers a search only past twelve options, filtering by label without regard to case", async () => {
    const short = await render(<PickerSheet title="Pick" open onClose={() => {}} options={options(12)} selected={[]} onChange={() => {}} />);
    expect(document.querySelector('input[type="search"]')).toBeNull();
    short.unmount();

    await render(<PickerSheet title="Pick" open onClose={() => {}} options={options(13)} selected={["v1"]} onChange={() => {}} />);
    const field = document.querySelector<HTMLInputElement>('input[type="search"]')!;
    await type(field, "OPTION 1");
    expect(labels()).toEqual(["Option 1", "Option 10", "Option 11", "Option 12"]);
    expect(document.querySelector('[aria-checked="true"] .picker-check')).not.toBeNull();
    await type(field, "zebra");
    expect(document.body.textContent).toContain("Nothing matches.");
  });

  it("closes on a single pick; multiple choice toggles and waits for Done", async () => {
    const onClose = vi.fn();
    const onChange = vi.fn();
    const view = await render(<PickerSheet title="Pick" open onClose={onClose} options={options(3)} selected={[]} onChange={onChange} />);
    act(() => document.querySelectorAll<HTMLButtonElement>(".picker-option")[2].click());
    expect(onChange).toHaveBeenLastCalledWith(["v2"]);
    expect(onClose).toHaveBeenCalledOnce();
    view.unmount();

    onClose.mockClear();
    await render(<PickerSheet title="Pick" open multiple onClose={onClose} options={options(3)} selected={["v0"]} onChange={onChange} />);
    act(() => document.querySelectorAll<HTMLButtonElement>(".picker-option")[0].click());
    expect(onChange).toHaveBeenLastCalledWith([]);
    act(() => document.querySelectorAll<HTMLButtonElement>(".picker-option")[1].click());
    expect(onChange).toHaveBeenLastCalledWith(["v0", "v1"]);
    expect(onClose).not.toHaveBeenCalled();
    act(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Done")!.click());
    expect(onClose).toHaveBeenCalledOnce();
  });
});
