import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ExtrasJournal } from "../../../src/recording/extras/extrasStore";
import { createRecordingService, START_TIMED_OUT } from "../../../src/recording/state/recordingService";

function setup(start: () => Promise<unknown>) {
  const order: string[] = [];
  let journal: ExtrasJournal | null = null;
  const store = {
    setJournal: (j: ExtrasJournal | null) => void (journal = j),
    armHoldForStart: vi.fn(async () => void order.push("arm")),
    disarmHold: vi.fn(() => void order.push("disarm")),
  };
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    order.push(cmd);
    if (cmd === "start_recording_with_devices_and_meeting") return start();
    if (cmd === "recording_add_note" && args?.text === "fail") throw "closed";
    if (cmd === "recording_add_marker") throw "closed";
    return null;
  });
  const service = createRecordingService({ invoke: invoke as never, listen: vi.fn() as never, store, consent: store });
  return { service, store, order, invoke, journal: () => journal! };
}

beforeEach(() => void vi.spyOn(console, "error").mockImplementation(() => {}));
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("starting a recording", () => {
  it("arms the consent hold before the start command and keeps it when the start succeeds", async () => {
    const { service, order, invoke } = setup(async () => null);
    await service.startRecordingWithDevices("Mic", null, "Standup");
    expect(order).toEqual(["arm", "start_recording_with_devices_and_meeting"]);
    expect(invoke).toHaveBeenCalledWith("start_recording_with_devices_and_meeting", {
      micDeviceName: "Mic",
      systemDeviceName: null,
      meetingName: "Standup",
    });
  });

  it.each([
    ["a failure disarms the hold", "no input device", true],
    ["another start in progress keeps it", "Recording already in progress", false],
  ])("%s", async (_, error, disarmed) => {
    const { service, store } = setup(async () => {
      throw error;
    });
    await expect(service.startRecordingWithDevices(null, null, "x")).rejects.toBe(error);
    expect(store.disarmHold).toHaveBeenCalledTimes(disarmed ? 1 : 0);
  });

  it("gives up after 120 s with its own text and disarms the hold", async () => {
    vi.useFakeTimers();
    const { service, store } = setup(() => new Promise(() => {}));
    const started = service.startRecordingWithDevices(null, null, "x");
    const outcome = expect(started).rejects.toBe("Recording start timed out after 120s");
    await vi.advanceTimersByTimeAsync(119_999);
    expect(store.disarmHold).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await outcome;
    expect(START_TIMED_OUT).toBe("Recording start timed out after 120s");
    expect(store.disarmHold).toHaveBeenCalledTimes(1);
  });

  it("still starts when arming the hold fails", async () => {
    const { service, store, order } = setup(async () => null);
    store.armHoldForStart.mockRejectedValueOnce("settings unreadable");
    await service.startRecordingWithDevices(null, null, "x");
    expect(order).toContain("start_recording_with_devices_and_meeting");
  });
});

describe("journal of the extras store", () => {
  it("journals notes and markers and only logs their failures", async () => {
    const { journal, invoke } = setup(async () => null);
    await journal().note(12.5, "decision");
    expect(invoke).toHaveBeenCalledWith("recording_add_note", { t: 12.5, text: "decision" });
    await expect(journal().note(13, "fail")).resolves.toBeUndefined();
    expect(console.error).toHaveBeenCalledWith("[recording] note not journaled:", "closed");
    await expect(journal().marker(14)).resolves.toBeUndefined();
    expect(console.error).toHaveBeenCalledWith("[recording] marker not journaled:", "closed");
  });
});
