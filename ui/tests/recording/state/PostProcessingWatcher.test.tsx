import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PostProcessingWatcher } from "../../../src/recording/state/PostProcessingWatcher";
import { installShell, mount, settle, setVisibility, type FakeShell, type Mounted } from "./bridge";

// The transcript side registers the real stop handler; here the test owns it.
vi.mock("../../../src/recording/transcript/useRecordingStop", () => ({ useRecordingStop: () => {} }));

let shell: FakeShell;
let view: Mounted | undefined;
let handler: ReturnType<typeof vi.fn<(save?: boolean) => Promise<void>>>;
let pending = false;
const stoppedInfo = {
  folder_path: "/rec/tray-take",
  meeting_name: "Weekly",
  platform: "",
  started_at: "2026-12-17T05:00:00Z",
  ended_at: "2026-12-17T05:30:00Z",
};

beforeEach(() => {
  sessionStorage.clear();
  pending = false;
  shell = installShell({
    recording_session_take_pending_stop: () => {
      const was = pending;
      pending = false;
      return was;
    },
    recording_session_take_stopped_info: () => stoppedInfo,
  });
  handler = vi.fn(async () => {});
  window.handleRecordingStop = handler;
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  delete window.handleRecordingStop;
  vi.restoreAllMocks();
  setVisibility("visible");
});

describe("PostProcessingWatcher", () => {
  it("finishes a tray stop made while the window was hidden once the page is visible", async () => {
    sessionStorage.setItem("last_recording_platform", "from an earlier take");
    view = await mount(<PostProcessingWatcher />);
    expect(handler).not.toHaveBeenCalled();

    await act(async () => setVisibility("hidden"));
    pending = true;
    await act(async () => setVisibility("visible"));
    await settle();
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler).toHaveBeenCalledWith(true);
    expect(sessionStorage.getItem("last_recording_folder_path")).toBe("/rec/tray-take");
    expect(sessionStorage.getItem("last_recording_meeting_name")).toBe("Weekly");
    expect(sessionStorage.getItem("last_recording_ended_at")).toBe("2026-12-17T05:30:00Z");
    // An empty field stores nothing, and an earlier take's value does not stand in for it.
    expect(sessionStorage.getItem("last_recording_platform")).toBeNull();

    // Taken once: a second visibility change finds nothing.
    await act(async () => setVisibility("visible"));
    await settle();
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("finishes a stop that waited across a reload when it mounts", async () => {
    pending = true;
    view = await mount(<PostProcessingWatcher />);
    expect(handler).toHaveBeenCalledWith(true);
  });

  it("on recording-stop-complete takes the back end's records and passes the outcome on", async () => {
    view = await mount(<PostProcessingWatcher />);
    await act(async () => shell.emit("recording-stop-complete", false));
    await settle();
    expect(shell.count("recording_session_take_stopped_info")).toBe(1);
    expect(handler).toHaveBeenCalledWith(false);
    expect(sessionStorage.getItem("last_recording_folder_path")).toBeNull();
  });

  it("logs a failed subscription", async () => {
    window.__BRISEL_INTERNALS__!.listen = () => {
      throw "closed";
    };
    view = await mount(<PostProcessingWatcher />);
    expect(console.error).toHaveBeenCalledWith("[RecordingPostProcessing] Failed to set up event listener:", "closed");
  });
});
