import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { useRecordingClock } from "../../src/home/useRecordingClock";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let shown = 0;
function Clock({ active, running }: { active: number | null; running: boolean }) {
  shown = Math.floor(useRecordingClock(active, running));
  return null;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

it("runs from the recording state's value, freezes while paused and re-anchors on a new value", async () => {
  const root = createRoot(document.createElement("div"));
  const render = (active: number | null, running: boolean) => act(() => root.render(<Clock active={active} running={running} />));
  const wait = (ms: number) => act(() => vi.advanceTimersByTime(ms));

  await render(null, true);
  await wait(2_000);
  expect(shown).toBe(2);
  await render(null, false);
  await wait(60_000);
  expect(shown).toBe(2);
  await render(null, true);
  await wait(1_000);
  expect(shown).toBe(3);
  // The back end's figure wins over the local count.
  await render(100, true);
  expect(shown).toBe(100);
  await wait(1_000);
  expect(shown).toBe(101);
  act(() => root.unmount());
});
