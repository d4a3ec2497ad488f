import "fake-indexeddb/auto";
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { extrasStore } from "../../../src/recording/extras/extrasStore";
import { RecordingStateProvider, useRecordingState } from "../../../src/recording/state/RecordingStateProvider";
import type { RecordingState } from "../../../src/recording/state/types";
import { useRecordingControls, type RecordingControls } from "../../../src/recording/state/useRecordingControls";
import { installShell, mount, settle, type FakeShell, type Mounted } from "./bridge";
import { putRecoveryCopy, recoveryMeetingIds } from "./recoveryFixture";

const KEYS = [
  "last_recording_folder_path",
  "last_recording_meeting_name",
  "last_recording_platform",
  "last_recording_started_at",
  "last_recording_ended_at",
];

let state: RecordingState;
const controls: RecordingControls[] = [];
function Probe({ n }: { n: number }) {
  state = useRecordingState();
  controls[n] = useRecordingControls();
  return null;
}

let shell: FakeShell;
let view: Mounted | undefined;
let handler: ReturnType<typeof vi.fn<(save?: boolean) => Promise<void>>>;

beforeEach(() => {
  sessionStorage.clear();
  shell = installShell();
  handler = vi.fn(async () => {});
  window.handleRecordingStop = handler;
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  delete window.handleRecordingStop;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** Mounts two components using the controls, with a recording running. */
async function recording(path = "/") {
  view = await mount(
    <RecordingStateProvider>
      <Probe n={0} />
      <Probe n={1} />
    </RecordingStateProvider>,
    path,
  );
  await act(async () => shell.emit("recording-started"));
}

/** What the transcript side does with this take's "recording-stopped": copies it into the session keys. */
function stoppedEventNames(folder: string | null, recordingId?: string) {
  shell.handle("stop_recording", () => {
    if (recordingId) sessionStorage.setItem("last_recording_recording_id", recordingId);
    if (folder !== null) {
      sessionStorage.setItem("last_recording_folder_path", folder);
      shell.emit("recording-stopped", { folder_path: folder });
    }
    return null;
  });
}

describe("stop", () => {
  it("pressed twice, also from two components, sends one stop_recording and finishes once with save", async () => {
    await recording();
    await act(async () => {
      await Promise.all([controls[0].stopRecording(), controls[0].stopRecording(), controls[1].stopRecording()]);
    });
    expect(shell.count("stop_recording")).toBe(1);
    const stop = shell.calls.find((c) => c.cmd === "stop_recording")!;
    expect((stop.args.args as { save_path: string }).save_path).toMatch(
      /^\/data\/brisel\/recording-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-\d{3}Z\.wav$/,
    );
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler).toHaveBeenCalledWith(true);
  });

  it("forgets the previous take's session values before stop_recording", async () => {
    for (const k of KEYS) sessionStorage.setItem(k, `old ${k}`);
    await recording();
    await act(() => controls[0].stopRecording());
    const stop = shell.calls.find((c) => c.cmd === "stop_recording")!;
    for (const k of KEYS) expect(stop.session[k]).toBeUndefined();
  });

  it("moves to the home page and shows stopping", async () => {
    let finish: () => void = () => {};
    handler.mockImplementation(() => new Promise<void>((r) => (finish = r)));
    await recording("/settings");
    let stopping: Promise<void> = Promise.resolve();
    await act(async () => {
      stopping = controls[0].stopRecording();
    });
    await settle();
    try {
      expect(view!.location()).toBe("/");
      expect(state).toMatchObject({ status: "stopping", statusMessage: "Stopping recording..." });
      expect(controls[0].isStopping).toBe(true);
    } finally {
      finish();
      await act(() => stopping);
    }
  });

  it("still runs the stop handler, without saving, when stop_recording fails", async () => {
    shell.handle("stop_recording", () => {
      throw "device lost";
    });
    await recording();
    await act(() => controls[0].stopRecording());
    expect(console.error).toHaveBeenCalledWith("Failed to stop recording:", "device lost");
    expect(handler).toHaveBeenCalledWith(false);
  });

  it("without a registered stop handler logs it and goes idle", async () => {
    delete window.handleRecordingStop;
    await recording();
    await act(() => controls[0].stopRecording());
    expect(console.error).toHaveBeenCalledWith("window.handleRecordingStop is not registered; cannot finish the stop");
    expect(state.status).toBe("idle");
  });

  it("stops without a save path when the data folder cannot be resolved", async () => {
    shell.handle("plugin:path|resolve_directory", () => {
      throw "no folder";
    });
    await recording();
    await act(() => controls[0].stopRecording());
    expect(shell.calls.find((c) => c.cmd === "stop_recording")!.args).toEqual({ args: { save_path: "" } });
    expect(handler).toHaveBeenCalledWith(true);
  });

  it("does nothing when not recording or while starting", async () => {
    view = await mount(
      <RecordingStateProvider>
        <Probe n={0} />
      </RecordingStateProvider>,
    );
    await act(() => controls[0].stopRecording());
    await act(async () => shell.emit("recording-started"));
    await act(async () => state.setStatus("starting"));
    await act(() => controls[0].stopRecording());
    expect(shell.count("stop_recording")).toBe(0);
  });

  it("discards instead when the take is held for consent", async () => {
    vi.spyOn(extrasStore, "isHeldForConsent").mockReturnValue(true);
    const reset = vi.spyOn(extrasStore, "reset");
    stoppedEventNames(null);
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    await recording();
    const done = act(() => controls[0].stopRecording());
    await act(() => vi.advanceTimersByTimeAsync(5000));
    await done;
    expect(shell.count("recording_discard_held")).toBe(1);
    expect(reset).toHaveBeenCalled();
    expect(handler).toHaveBeenCalledWith(false);
    expect(handler).not.toHaveBeenCalledWith(true);
  });
});

describe("discard", () => {
  it("deletes this take's folder by its recording, never the one an earlier take left in the session", async () => {
    sessionStorage.setItem("last_recording_folder_path", "/rec/earlier-unsaved");
    sessionStorage.setItem("last_recording_recording_id", "earlier-take");
    stoppedEventNames("/rec/this-take", "this-take");
    await recording();
    await act(() => controls[0].discardRecording());
    const discards = shell.calls.filter((c) => c.cmd === "api_discard_recording_folder");
    expect(discards.map((c) => c.args)).toEqual([{ folderPath: "/rec/this-take", recordingId: "this-take" }]);
    expect(handler).toHaveBeenCalledWith(false);
    expect(sessionStorage.getItem("last_recording_folder_path")).toBeNull();
  });

  it("deletes no folder when this take's stop names none", async () => {
    sessionStorage.setItem("last_recording_folder_path", "/rec/earlier-unsaved");
    stoppedEventNames(null);
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    await recording();
    const done = act(() => controls[0].discardRecording());
    await act(() => vi.advanceTimersByTimeAsync(4100));
    await done;
    expect(shell.count("api_discard_recording_folder")).toBe(0);
  });

  it("waits for a folder named late by the stopped event", async () => {
    shell.handle("stop_recording", () => {
      setTimeout(() => sessionStorage.setItem("last_recording_folder_path", "/rec/late"), 1500);
      return null;
    });
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    await recording();
    const done = act(() => controls[0].discardRecording());
    await act(() => vi.advanceTimersByTimeAsync(2000));
    await done;
    expect(shell.calls.filter((c) => c.cmd === "api_discard_recording_folder").map((c) => c.args)).toEqual([{ folderPath: "/rec/late", recordingId: null }]);
  });

  it("drops the take's recovery copy and keeps the others", async () => {
    await putRecoveryCopy("meeting-1", 3);
    await putRecoveryCopy("meeting-2", 2);
    sessionStorage.setItem("indexeddb_current_meeting_id", "meeting-2");
    stoppedEventNames("/rec/this-take");
    await recording();
    await act(() => controls[0].discardRecording());
    expect(await recoveryMeetingIds()).toEqual({ meetings: ["meeting-1"], lines: ["meeting-1", "meeting-1", "meeting-1"] });
    expect(sessionStorage.getItem("indexeddb_current_meeting_id")).toBeNull();
  });
});

describe("pause and resume", () => {
  it("pause sends one command per press in flight and leaves the state to the events", async () => {
    let answer: () => void = () => {};
    shell.handle("pause_recording", () => new Promise<void>((r) => (answer = r)));
    await recording();
    let first: Promise<void> = Promise.resolve();
    await act(async () => {
      first = controls[0].pauseRecording();
    });
    await act(() => controls[0].pauseRecording());
    try {
      expect(shell.count("pause_recording")).toBe(1);
      expect(controls[0].isPausing).toBe(true);
    } finally {
      answer();
      await act(() => first);
    }
    expect(controls[0].isPausing).toBe(false);
    expect(state.isPaused).toBe(false);
    await act(async () => shell.emit("recording-paused"));
    expect(controls[0].isPaused).toBe(true);
    await act(() => controls[0].pauseRecording());
    expect(shell.count("pause_recording")).toBe(1);
  });

  it.each([
    ["pause", "pause_recording", "Failed to pause recording:", "Failed to pause recording. Please check the console for details."],
    ["resume", "resume_recording", "Failed to resume recording:", "Failed to resume recording. Please check the console for details."],
  ])("a failed %s raises the blocking alert", async (which, cmd, log, alert) => {
    const shown = vi.spyOn(window, "alert").mockImplementation(() => {});
    shell.handle(cmd, () => {
      throw "busy";
    });
    await recording();
    if (which === "resume") await act(async () => shell.emit("recording-paused"));
    await act(() => (which === "pause" ? controls[0].pauseRecording() : controls[0].resumeRecording()));
    expect(console.error).toHaveBeenCalledWith(log, "busy");
    expect(shown).toHaveBeenCalledWith(alert);
  });
});
