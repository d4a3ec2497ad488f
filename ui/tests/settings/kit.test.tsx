import { act, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ChoiceChipsRow, MeterRow, SegmentedControl, TextFieldRow } from "../../src/settings/kit";
import { render } from "../shell/support";

afterEach(() => {
  document.body.innerHTML = "";
});

const press = (el: Element, key: string) => act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));
const OPTIONS = [
  { value: "a", label: "A" },
  { value: "b", label: "B" },
  { value: "c", label: "C" },
];

describe("MeterRow", () => {
  it.each([
    [1.3, 100, "Almost full"],
    [-0.2, 0, "Normal"],
    [0.8, 80, "Almost full"],
    [0.79, 79, "Normal"],
  ])("at %s shows %s %% and the %s text", async (fraction, percent, text) => {
    await render(<MeterRow title="Storage" description="Normal" nearLimitDescription="Almost full" value="1 GB" fraction={fraction} />);
    const bar = document.querySelector("[role=progressbar]")!;
    expect(bar.getAttribute("aria-valuenow")).toBe(String(percent));
    expect((bar.firstElementChild as HTMLElement).style.width).toBe(`${percent}%`);
    expect(document.querySelector(".settings-row-description")!.textContent).toBe(text);
  });
});

describe("single-choice groups", () => {
  function Controlled({ chips }: { chips?: boolean }) {
    const [value, setValue] = useState("a");
    return chips ? (
      <ChoiceChipsRow title="Pick" options={OPTIONS} value={value} onValueChange={setValue} />
    ) : (
      <SegmentedControl label="Pick" options={OPTIONS} value={value} onValueChange={setValue} />
    );
  }
  const checked = () => document.querySelector("[aria-checked=true]")!.textContent;

  it.each([["SegmentedControl", false], ["ChoiceChipsRow", true]])("%s: arrow keys wrap around both ends", async (_, chips) => {
    await render(<Controlled chips={chips} />);
    const group = document.querySelector("[role=radiogroup]")!;
    press(group, "ArrowLeft");
    expect(checked()).toBe("C");
    expect(document.activeElement?.textContent).toBe("C");
    press(group, "ArrowRight");
    expect(checked()).toBe("A");
    press(group, "ArrowDown");
    expect(checked()).toBe("B");
  });

  it("does not move while disabled", async () => {
    const change = vi.fn();
    await render(<SegmentedControl label="Pick" options={OPTIONS} value="a" onValueChange={change} disabled />);
    press(document.querySelector("[role=radiogroup]")!, "ArrowRight");
    expect(change).not.toHaveBeenCalled();
  });
});

describe("TextFieldRow", () => {
  it("an e-mail field is not capitalised or corrected, and Enter calls onEnter", async () => {
    const enter = vi.fn();
    await render(<TextFieldRow title="Address" type="email" value="" onChange={() => {}} onEnter={enter} />);
    const input = document.querySelector("input")!;
    expect(input.getAttribute("autocapitalize")).toBe("off");
    expect(input.getAttribute("autocorrect")).toBe("off");
    press(input, "Enter");
    expect(enter).toHaveBeenCalledTimes(1);
  });
});
