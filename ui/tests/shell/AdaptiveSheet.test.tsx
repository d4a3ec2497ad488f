import { act, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AdaptiveSheet } from "../../src/shell/AdaptiveSheet";
import { render, settle } from "./support";

function Host({ onClose }: { onClose: () => void }) {
  const [open, setOpen] = useState(true);
  return (
    <AdaptiveSheet
      title="Rename"
      open={open}
      onClose={() => {
        onClose();
        setOpen(false);
      }}
    >
      <input aria-label="Title" />
    </AdaptiveSheet>
  );
}

afterEach(() => vi.restoreAllMocks());

describe("AdaptiveSheet", () => {
  it.each([
    ["the scrim", () => act(() => document.querySelector<HTMLButtonElement>('button[aria-label="Dismiss"]')!.click())],
    ["Escape", () => act(() => void document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })))],
  ])("is a titled dialog of the default width that %s closes", async (_how, close) => {
    window.matchMedia = vi.fn(() => ({ matches: false, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
    const onClose = vi.fn();
    const view = await render(<Host onClose={onClose} />);
    const dialog = document.querySelector<HTMLElement>('[role="dialog"]')!;
    expect(dialog.textContent).toContain("Rename");
    expect(dialog.style.width).toBe("460px");
    close();
    await settle();
    expect(onClose).toHaveBeenCalledOnce();
    view.unmount();
  });
});
