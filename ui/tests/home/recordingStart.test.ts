import { createRecordingService } from "../../src/recording/state/recordingService";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { setPendingCalendarTarget, takePendingCalendarTarget } from "../../src/home/calendarTarget";
import {
  HomeStarter,
  calendarEventOf,
  checkTranscriptionReady,
  isDownloadingStatus,
  notReadyDescription,
  recordingTitle,
  startFailure,
  stopsRecording,
  type StartDeps,
} from "../../src/home/recordingStart";

// The flows log their failures; the tests check what the user sees instead.
beforeAll(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});

describe("startFailure", () => {
  it.each([
    ["Recording already in progress", { status: "recording" }],
    [
      "TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED",
      { status: "error", message: "Speech recognition could not initialize. Restart Brisel. If the problem continues, repair or reinstall the app." },
    ],
    ["no microphone", { status: "error", message: "no microphone", alert: "Failed to start recording.\n\nno microphone" }],
    [new Error("boom"), { status: "error", message: "boom", alert: "Failed to start recording.\n\nboom" }],
  ])("%s", (error, outcome) => expect(startFailure(error)).toEqual(outcome));
});

describe("stopsRecording", () => {
  it.each([
    [{ phase: "active" }, true, true],
    [{ phase: "active" }, false, false],
    [{ phase: "startup" }, true, false],
    [null, true, false],
  ])("%o while live=%s → %s", (payload, live, stops) => expect(stopsRecording(payload, live)).toBe(stops));
});

type Answers = Record<string, unknown>;

/** An invoke double: answers from the table; an Error value rejects. */
function fakeInvoke(answers: Answers) {
  const calls: string[] = [];
  const invoke = vi.fn(async (cmd: string) => {
    calls.push(cmd);
    const a = answers[cmd];
    if (a instanceof Error) throw a;
    return a;
  });
  return { invoke: invoke as unknown as StartDeps["invoke"], calls };
}

describe("checkTranscriptionReady", () => {
  it.each<[string, string | null, Answers, boolean]>([
    ["localWhisper", null, { whisper_init: null, whisper_has_available_models: true }, true],
    ["localWhisper", null, { whisper_init: null, whisper_has_available_models: false }, false],
    ["localWhisper", null, { whisper_init: new Error("no engine"), whisper_has_available_models: true }, false],
    ["parakeet", null, { parakeet_init: null, parakeet_has_available_models: true }, true],
    ["parakeet", null, { parakeet_init: null, parakeet_has_available_models: "yes" }, false],
    ["tolmar", null, { tolmar_status: { installed: true } }, true],
    ["tolmar", null, { tolmar_status: { installed: false } }, false],
    ["tolmar", null, { tolmar_status: new Error("unknown command") }, false],
    ["deepgram", "key", {}, true],
    ["openai", "   ", {}, false],
    ["groq", null, {}, false],
  ])("%s with key %o", async (provider, apiKey, answers, ready) => {
    const { invoke } = fakeInvoke(answers);
    expect(await checkTranscriptionReady(invoke, { provider, model: "m", apiKey })).toBe(ready);
  });

  it.each([
    ["deepgram", "Please add an API key for your transcription provider before recording."],
    ["elevenLabs", "Please add an API key for your transcription provider before recording."],
    ["tolmar", "The Danish model files are missing from this device. Pick Standard or Large in Settings > Models."],
    ["localWhisper", "Please download a transcription model before recording."],
    ["parakeet", "Please download a transcription model before recording."],
  ])("not-ready text for %s", (provider, text) => expect(notReadyDescription(provider)).toBe(text));

  it.each([
    ["Downloading", true],
    [{ Downloading: { progress: 40 } }, true],
    ["Available", false],
    [{ Error: "x" }, false],
    [null, false],
  ])("status %o downloading: %s", (status, downloading) => expect(isDownloadingStatus(status)).toBe(downloading));
});

describe("title and calendar", () => {
  const at = new Date(2026, 2, 4, 9, 5);
  it.each([
    [null, "Meeting - Mar 4, 09:05"],
    [{ title: "   " }, "Meeting - Mar 4, 09:05"],
    [{ title: "  Standup " }, "Standup"],
  ])("%o → %s", (target, title) => expect(recordingTitle(target, at)).toBe(title));

  it("keeps the afternoon on a 24-hour clock", () => expect(recordingTitle(null, new Date(2026, 11, 17, 17, 40))).toBe("Meeting - Dec 17, 17:40"));

  it.each([
    [{ id: "e1", source: "google" }, { id: "e1", source: "google" }],
    [{ id: "e1", source: "exchange" }, null],
    [{ source: "apple" }, null],
    [null, null],
  ])("calendar event of %o", (target, event) => expect(calendarEventOf(target)).toEqual(event));

  it("hands out a pending target once, and only within 120 s", () => {
    setPendingCalendarTarget({ id: "e", source: "apple", title: "Sync" }, 1_000);
    expect(takePendingCalendarTarget(121_000)?.title).toBe("Sync");
    expect(takePendingCalendarTarget(121_000)).toBeNull();
    setPendingCalendarTarget({ id: "e", source: "apple" }, 1_000);
    expect(takePendingCalendarTarget(121_001)).toBeNull();
  });
});

function starterWith(answers: Answers, overrides: Partial<StartDeps> = {}) {
  const { invoke, calls } = fakeInvoke({ whisper_init: null, whisper_has_available_models: true, ...answers });
  const events: string[] = [];
  const deps: StartDeps = {
    invoke,
    config: () => ({ provider: "localWhisper", model: "base", apiKey: null }),
    selectedDevices: () => ({ micDevice: "mic", systemDevice: null }),
    takeCalendarTarget: () => null,
    now: () => new Date(2026, 0, 2, 3, 4),
    setStatus: (s, m) => events.push(m ? `status ${s}: ${m}` : `status ${s}`),
    start: vi.fn(async (mic, system, title) => {
      events.push(`start ${mic} ${system} ${title}`);
    }),
    setMeeting: (title) => events.push(`meeting ${title}`),
    started: (title) => events.push(`started ${title}`),
    toast: {
      info: (t, d) => events.push(`info ${t}: ${d}`),
      error: (t, d) => events.push(`error ${t}: ${d}`),
    },
    openModelDialog: (m) => events.push(`dialog ${m}`),
    alert: (t) => events.push(`alert ${t}`),
    report: (r, s) => events.push(`report ${r} ${s}`),
    ...overrides,
  };
  return { starter: new HomeStarter(deps), events, calls, deps };
}

describe("HomeStarter", () => {
  it("starts a ready recording with the time title", async () => {
    const { starter, events } = starterWith({});
    expect(await starter.start("sidebar_direct")).toBe("started");
    expect(events).toEqual([
      "meeting Meeting - Jan 2, 03:04",
      "status starting: Initializing recording...",
      "start mic null Meeting - Jan 2, 03:04",
      "started Meeting - Jan 2, 03:04",
      "report started sidebar_direct",
    ]);
  });

  it("starts once when Record is pressed twice quickly", async () => {
    const { starter, deps } = starterWith({});
    const [a, b] = await Promise.all([starter.start("sidebar_direct"), starter.start("sidebar_direct")]);
    expect([a, b]).toEqual(["started", "busy"]);
    expect(deps.start).toHaveBeenCalledTimes(1);
    expect(await starter.start("sidebar_direct")).toBe("started");
  });

  it("treats 'already in progress' as a live recording and leaves its transcript alone", async () => {
    const { starter, events } = starterWith({}, { start: async () => Promise.reject("Recording already in progress") });
    expect(await starter.start("sidebar_auto")).toBe("started");
    expect(events).toContain("status recording");
    expect(events.some((e) => e.startsWith("started") || e.startsWith("alert"))).toBe(false);
    // Its usage report counts it as a failed start.
    expect(events).toContain("report error sidebar_auto");
  });

  it.each<[string, unknown, string[]]>([
    ["runtime", "TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED", [
      "status error: Speech recognition could not initialize. Restart Brisel. If the problem continues, repair or reinstall the app.",
    ]],
    ["other", new Error("no device"), ["status error: no device", "alert Failed to start recording.\n\nno device"]],
  ])("maps a %s start failure", async (_, error, expected) => {
    const { starter, events } = starterWith({}, { start: async () => Promise.reject(error) });
    expect(await starter.start("sidebar_direct")).toBe("error");
    expect(events.slice(2, 2 + expected.length)).toEqual(expected);
  });

  it("does not start while the model downloads", async () => {
    const { starter, events, deps } = starterWith({
      whisper_has_available_models: false,
      whisper_get_available_models: [{ name: "base", status: { Downloading: { progress: 20 } } }],
    });
    expect(await starter.start("sidebar_direct")).toBe("blocked_downloading");
    expect(deps.start).not.toHaveBeenCalled();
    expect(events).toEqual([
      "info Model download in progress: Please wait for the transcription model to finish downloading before recording.",
      "status idle",
      "report blocked_downloading sidebar_direct",
    ]);
  });

  it("opens the model dialog when no model is there", async () => {
    const { starter, events, deps } = starterWith({ whisper_has_available_models: false, whisper_get_available_models: new Error("x") });
    expect(await starter.start("sidebar_direct")).toBe("blocked_missing");
    expect(deps.start).not.toHaveBeenCalled();
    expect(events.slice(0, 3)).toEqual([
      "error Transcription model not ready: Please download a transcription model before recording.",
      "dialog Please download a transcription model before recording.",
      "status idle",
    ]);
  });

  it("links the calendar event after the start, and a failed link changes nothing", async () => {
    const target = { id: "ev", source: "microsoft", title: "Board", attendees: ["Ann", "Bo"] };
    const { starter, events, calls, deps } = starterWith(
      { recording_set_calendar_event: new Error("no event") },
      { takeCalendarTarget: () => target },
    );
    expect(await starter.start("sidebar_direct")).toBe("started");
    expect(calls).toContain("recording_set_calendar_event");
    expect(deps.invoke).toHaveBeenCalledWith("recording_set_calendar_event", { id: "ev", source: "microsoft", attendees: ["Ann", "Bo"] });
    expect(events).toContain("started Board");
  });

  it("gives up on a start that never answers after 120 s", async () => {
    vi.useFakeTimers();
    try {
      // The start goes through the recording service, whose time limit ends a start that never answers.
      const service = createRecordingService({
        invoke: (() => new Promise(() => {})) as never,
        listen: (async () => () => {}) as never,
        store: { setJournal: () => {} },
        consent: { armHoldForStart: async () => {}, disarmHold: () => {} },
      });
      const { starter, events } = starterWith({}, { start: (mic, system, title) => service.startRecordingWithDevices(mic, system, title) });
      const result = starter.start("sidebar_direct");
      await vi.advanceTimersByTimeAsync(120_000);
      expect(await result).toBe("error");
      expect(events).toContain("status error: Recording start timed out after 120s");
    } finally {
      vi.useRealTimers();
    }
  });
});
