import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HELD_STOP_LOOK_MS, PostProcessingWatcher } from "../../../src/recording/state/PostProcessingWatcher";
import { RecordingStateProvider, useRecordingState } from "../../../src/recording/state/RecordingStateProvider";
import type { RecordingState } from "../../../src/recording/state/types";
import type { HeldStop } from "../../../src/recording/transcript/stopAndSave";
import { installShell, mount, settle, setVisibility, type FakeShell, type Mounted } from "./bridge";

// The transcript side registers the real stop handler; here the test owns it, and says whether a
// stop of the page's own is being saved.
let ownSave = false;
vi.mock("../../../src/recording/transcript/useRecordingStop", () => ({ useRecordingStop: () => {}, stopHandlerRunning: () => ownSave }));

let shell: FakeShell;
let view: Mounted | undefined;
let handler: ReturnType<typeof vi.fn<(save?: boolean, held?: HeldStop) => Promise<void>>>;
let held: HeldStop | null;
let state: RecordingState;
function Probe() {
  state = useRecordingState();
  return null;
}

const ready = (id = "4"): HeldStop => ({
  stop_id: id,
  stopping: false,
  kept: true,
  meeting_id: null,
  info: { folder_path: "/rec/take", meeting_name: "Weekly", stop_id: id },
  lines: [{ id: "seg_1", text: "Lena owns the rollout", display_time: "00:01", sequence_id: 1 }],
});

beforeEach(() => {
  sessionStorage.clear();
  held = null;
  ownSave = false;
  shell = installShell({
    recording_session_peek_pending_stop: () => held !== null,
    recording_session_held_stop: () => held,
  });
  handler = vi.fn(async () => {});
  window.handleRecordingStop = handler;
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  delete window.handleRecordingStop;
  vi.useRealTimers();
  vi.restoreAllMocks();
  setVisibility("visible");
});

const render = async () => {
  view = await mount(
    <RecordingStateProvider>
      <Probe />
      <PostProcessingWatcher />
    </RecordingStateProvider>,
  );
};

describe("PostProcessingWatcher", () => {
  it("finishes the stop the back end holds when the page loads, from the back end's record", async () => {
    held = ready();
    await render();
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler).toHaveBeenCalledWith(true, held);
  });

  it("waits while the back end's part of the stop runs, and finishes it when the stop ends", async () => {
    held = { ...ready(), stopping: true, info: null, lines: [] };
    await render();
    expect(handler).not.toHaveBeenCalled();
    held = ready();
    await act(async () => shell.emit("recording-stopped", held!.info));
    await settle();
    expect(handler).toHaveBeenCalledWith(true, held);
  });

  it("looks again every few seconds while a refused save keeps the stop held, and when the page is visible", async () => {
    vi.useFakeTimers();
    held = ready();
    await render();
    expect(handler).toHaveBeenCalledTimes(1);
    await act(async () => void vi.advanceTimersByTime(HELD_STOP_LOOK_MS));
    await settle();
    expect(handler).toHaveBeenCalledTimes(2);
    await act(async () => setVisibility("visible"));
    await settle();
    expect(handler).toHaveBeenCalledTimes(3);
    // Let go: the looks find nothing more to finish.
    held = null;
    await act(async () => void vi.advanceTimersByTime(HELD_STOP_LOOK_MS * 3));
    await settle();
    expect(handler).toHaveBeenCalledTimes(3);
  });

  it("leaves a stop of the page's own to its own handler", async () => {
    ownSave = true;
    held = ready();
    await render();
    await act(async () => shell.emit("recording-stopped", held!.info));
    await settle();
    expect(handler).not.toHaveBeenCalled();
    expect(shell.count("recording_session_held_stop")).toBe(0);
  });

  it("a page showing a stop that nobody holds any more goes back to idle", async () => {
    await render();
    await act(async () => state.setStatus("processing", "Waiting for transcription..."));
    await act(async () => setVisibility("visible"));
    await settle();
    expect(state.status).toBe("idle");
  });

  it("on recording-stop-complete takes the stale stopped info and passes the outcome on", async () => {
    await render();
    await act(async () => shell.emit("recording-stop-complete", false));
    await settle();
    expect(shell.count("recording_session_take_stopped_info")).toBe(1);
    expect(handler).toHaveBeenCalledWith(false);
  });

  it("logs a failed subscription", async () => {
    window.__BRISEL_INTERNALS__!.listen = () => {
      throw "closed";
    };
    await render();
    expect(console.error).toHaveBeenCalledWith("[RecordingPostProcessing] Failed to set up event listener:", "closed");
  });
});
