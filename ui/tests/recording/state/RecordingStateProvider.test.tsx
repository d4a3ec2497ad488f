import { act } from "react";
import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { extrasStore } from "../../../src/recording/extras/extrasStore";
import { RecordingStateProvider, useRecordingState } from "../../../src/recording/state/RecordingStateProvider";
import type { RecordingState } from "../../../src/recording/state/types";
import { installShell, mount, settle, setVisibility, type FakeShell, type Mounted } from "./bridge";

let state: RecordingState;
function Probe() {
  state = useRecordingState();
  return null;
}

const recordingAnswer = (active: number) => ({
  is_recording: true,
  is_paused: false,
  is_active: true,
  recording_duration: active + 1,
  active_duration: active,
});

let shell: FakeShell;
let view: Mounted | undefined;
beforeEach(() => {
  shell = installShell();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
  setVisibility("visible");
});

const render = async () => {
  view = await mount(
    <RecordingStateProvider>
      <Probe />
    </RecordingStateProvider>,
  );
};
const polls = () => shell.count("get_recording_state");

describe("RecordingStateProvider", () => {
  it("after a reload during a recording shows it at once with the back end's duration, and polls until recording-stopped", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let active = 42;
    shell.handle("get_recording_state", () => recordingAnswer(active));
    await render();
    expect(state).toMatchObject({ isRecording: true, isActive: true, status: "recording", activeDuration: 42 });

    active = 42.5;
    await act(async () => vi.advanceTimersByTime(500));
    await settle();
    expect(state.activeDuration).toBe(42.5);

    // A poll that finds the back end stopped does not end the polling; only the event does.
    shell.handle("get_recording_state", () => ({ ...recordingAnswer(0), is_recording: false }));
    await act(async () => vi.advanceTimersByTime(500));
    await settle();
    expect(state.isRecording).toBe(false);
    const before = polls();
    await act(async () => vi.advanceTimersByTime(500));
    expect(polls()).toBe(before + 1);

    await act(async () => shell.emit("recording-stopped", { folder_path: "/r/1" }));
    const atStop = polls();
    await act(async () => vi.advanceTimersByTime(5000));
    expect(polls()).toBe(atStop);
    expect(state).toMatchObject({ isRecording: false, activeDuration: null, status: "stopping", statusMessage: "Stopping recording..." });
  });

  it("ignores a read sent before recording-stopped that answers after it", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    let answer: (v: unknown) => void = () => {};
    shell.handle("get_recording_state", () => recordingAnswer(5));
    await render();
    shell.handle("get_recording_state", () => new Promise((r) => (answer = r)));
    await act(async () => vi.advanceTimersByTime(500));
    await act(async () => shell.emit("recording-stopped", {}));
    await act(async () => answer(recordingAnswer(6)));
    await settle();
    expect(state.isRecording).toBe(false);
    const n = polls();
    await act(async () => vi.advanceTimersByTime(2000));
    expect(polls()).toBe(n);
  });

  it("keeps saving when recording-stopped arrives during the save", async () => {
    await render();
    await act(async () => shell.emit("recording-started"));
    await act(async () => state.setStatus("saving", "Saving meeting to database..."));
    await act(async () => shell.emit("recording-stopped", {}));
    expect(state).toMatchObject({ isRecording: false, status: "saving", isSaving: true, statusMessage: "Saving meeting to database..." });
  });

  it("synchronises again when the page becomes visible", async () => {
    await render();
    expect(polls()).toBe(1);
    shell.handle("get_recording_state", () => recordingAnswer(300));
    await act(async () => setVisibility("hidden"));
    expect(polls()).toBe(1);
    await act(async () => setVisibility("visible"));
    await settle();
    expect(state).toMatchObject({ isRecording: true, status: "recording", activeDuration: 300 });
  });

  it("begins the extras store's take once per take and resets it when the start fails", async () => {
    const begin = vi.spyOn(extrasStore, "begin");
    const reset = vi.spyOn(extrasStore, "reset");
    await render();

    // The home page sets "starting", then the back end announces the start twice over.
    await act(async () => state.setStatus("starting", "Initializing recording..."));
    await act(async () => shell.emit("recording-starting"));
    await act(async () => shell.emit("recording-started"));
    expect(begin).toHaveBeenCalledTimes(1);
    // A second "starting" while recording is no new take.
    await act(async () => shell.emit("recording-starting"));
    expect(begin).toHaveBeenCalledTimes(1);
    expect(state.status).toBe("recording");
    await act(async () => shell.emit("recording-stopped", {}));
    await act(async () => state.setStatus("idle"));

    // The next take begins again; its failed start resets it.
    await act(async () => shell.emit("recording-starting"));
    expect(begin).toHaveBeenCalledTimes(2);
    await act(async () => shell.emit("recording-start-failed", { message: "Microphone busy" }));
    expect(reset).toHaveBeenCalledTimes(1);
    expect(state).toMatchObject({ status: "error", statusMessage: "Microphone busy" });

    // A start event without a "starting" before it still begins the take.
    await act(async () => shell.emit("recording-started"));
    expect(begin).toHaveBeenCalledTimes(3);
    // An error status set while recording is not a failed start.
    await act(async () => state.setStatus("error", "x"));
    expect(reset).toHaveBeenCalledTimes(1);
  });

  it("begins the next take after a start that only found a recording running", async () => {
    const begin = vi.spyOn(extrasStore, "begin");
    await render();
    // The start command answers "already in progress": no start event comes for this take.
    await act(async () => state.setStatus("starting"));
    await act(async () => state.setStatus("recording"));
    await act(async () => shell.emit("recording-stopped", {}));
    await act(async () => state.setStatus("idle"));
    await act(async () => state.setStatus("starting"));
    expect(begin).toHaveBeenCalledTimes(2);
  });

  it("raises microphone notices, the failure ones only while recording", async () => {
    const error = vi.spyOn(toast, "error");
    const info = vi.spyOn(toast, "info");
    await render();
    await act(async () => shell.emit("mic-swap-failed", { device_name: "USB", error: "gone" }));
    expect(error).not.toHaveBeenCalled();
    await act(async () => shell.emit("recording-started"));
    await act(async () => shell.emit("mic-swap-failed", { device_name: "USB", error: "gone" }));
    expect(error).toHaveBeenLastCalledWith("Microphone fallback failed for USB: gone", { duration: 8000 });
    await act(async () => shell.emit("mic-recovery-exhausted", { device_name: "USB" }));
    expect(error).toHaveBeenLastCalledWith(
      "Microphone 'USB' could not be recovered — recording continues without a microphone. Stop and restart to fix.",
      { duration: 10000 },
    );
    await act(async () => shell.emit("mic-device-switched", { device_name: "Built-in" }));
    expect(info).toHaveBeenCalledWith("Microphone switched to Built-in for this meeting.", { id: "recording-microphone", duration: 6000 });
  });

  it("says while the microphone is gone that the user is not heard, until it is back", async () => {
    const error = vi.spyOn(toast, "error");
    const success = vi.spyOn(toast, "success");
    await render();
    await act(async () => shell.emit("recording-started"));
    await act(async () => shell.emit("mic-device-lost", { device_name: "Headset" }));
    expect(error).toHaveBeenLastCalledWith("Your microphone (Headset) is gone: your voice is not being recorded.", {
      id: "recording-microphone",
      duration: 8000,
      description: "The recording goes on with the other side and takes your voice again as soon as the microphone is back.",
    });
    await act(async () => shell.emit("mic-device-back", { device_name: "Headset" }));
    // The same notice's place: the one that said it is gone is replaced.
    expect(success).toHaveBeenLastCalledWith("Your microphone (Headset) is back: your voice is being recorded again.", {
      id: "recording-microphone",
      duration: 6000,
    });
  });

  it("shows one falling-behind notice whose action opens the models settings", async () => {
    const warning = vi.spyOn(toast, "warning");
    await render();
    await act(async () => shell.emit("transcription-falling-behind", { model: "large-v3", est_seconds: 89 }));
    await act(async () => shell.emit("transcription-falling-behind", { model: "large-v3", est_seconds: 90 }));
    expect(warning).toHaveBeenCalledTimes(2);
    const [title, options] = warning.mock.calls[1] as [string, { id: string; duration: number; description: string; action: { label: string; onClick(): void } }];
    expect(title).toBe("Transcription is running behind");
    expect(options).toMatchObject({ id: "transcription-falling-behind", duration: 15000 });
    expect(options.description).toContain("about 2 min to clear");
    expect(options.action.label).toBe("Change model");
    await act(async () => options.action.onClick());
    expect(view!.location()).toBe("/settings/models");
  });

  it("logs a failed listener group and keeps the others", async () => {
    const bridge = window.__BRISEL_INTERNALS__!;
    const listen = bridge.listen;
    bridge.listen = (event, handler) => {
      if (event === "mic-unavailable") throw "no such event";
      return listen(event, handler);
    };
    await render();
    expect(console.error).toHaveBeenCalledWith("[RecordingStateContext] Failed to set up hot-swap listeners:", "no such event");
    await act(async () => shell.emit("recording-started"));
    expect(state.isRecording).toBe(true);
  });

  it("survives malformed payloads and answers", async () => {
    const warning = vi.spyOn(toast, "warning");
    shell.handle("get_recording_state", () => ({ is_recording: "yes", active_duration: "12" }));
    await render();
    expect(state).toMatchObject({ isRecording: false, status: "idle" });
    await act(async () => shell.emit("recording-started", "garbage"));
    for (const event of ["mic-swap-failed", "mic-recovery-exhausted", "mic-device-switched", "transcription-falling-behind", "recording-start-failed"]) {
      await act(async () => shell.emit(event, null));
      await act(async () => shell.emit(event, 42));
    }
    expect(warning).toHaveBeenLastCalledWith(
      "Transcription is running behind",
      expect.objectContaining({ description: "The speech model is too heavy for this computer to keep up live. The queue needs about 0s to clear." }),
    );
    await act(async () => shell.emit("recording-stopped", null));
    expect(state).toMatchObject({ isRecording: false, status: "stopping" });
  });

  it("removes its listeners when unmounted", async () => {
    await render();
    expect(shell.listening("recording-stopped")).toBe(1);
    view!.unmount();
    view = undefined;
    expect(shell.listening("recording-stopped")).toBe(0);
    expect(shell.listening("transcription-falling-behind")).toBe(0);
  });

  it("fails with its own text outside the provider", async () => {
    await expect(mount(<Probe />)).rejects.toThrow("useRecordingState must be used within RecordingStateProvider");
  });
});
