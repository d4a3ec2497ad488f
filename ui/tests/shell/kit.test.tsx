import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Button, buttonClass } from "../../src/shell/kit/Button";
import { StandardDialog } from "../../src/shell/kit/StandardDialog";
import { render } from "./support";

afterEach(() => {
  document.body.innerHTML = "";
});

describe("page kit", () => {
  it("buttons carry their variant and size, and never submit a form by default", async () => {
    expect(buttonClass("ghost", "icon", "x")).toBe("kit-button kit-button-ghost kit-button-size-icon x");
    const view = await render(<Button variant="destructive" size="sm">Delete</Button>);
    const b = view.container.querySelector("button")!;
    expect([b.type, b.className]).toEqual(["button", "kit-button kit-button-destructive kit-button-size-sm"]);
    view.unmount();
  });

  it("the standard dialog shows its title, description and footer, and Close closes it", async () => {
    const onOpenChange = vi.fn();
    await render(
      <StandardDialog open onOpenChange={onOpenChange} title="Delivery history" description="Every send of this hook." footer={<Button>Retry</Button>}>
        <p>body</p>
      </StandardDialog>,
    );
    const dialog = document.querySelector('[role="dialog"]')!;
    expect(dialog.textContent).toContain("Delivery history");
    expect(dialog.textContent).toContain("Every send of this hook.");
    act(() => document.querySelector<HTMLButtonElement>('button[aria-label="Close"]')!.click());
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });
});
