import { afterEach, describe, expect, it, vi } from "vitest";
import {
  StopAndSave,
  copyStoppedPayload,
  transcriptionDone,
  type HeldStop,
  type StopDeps,
  type TranscriptionStatus,
} from "../../../src/recording/transcript/stopAndSave";
import type { LiveLine } from "../../../src/recording/transcript/transcriptBuffer";
import type { RecordingExtras } from "../../../src/recording/extras/extrasStore";
import { memoryStorage } from "../../shell/support";

const line = (n: number, text = `line ${n}`): LiveLine => ({ id: `x-${n}`, text, timestamp: "00:00", sequence_id: n, is_partial: false });

interface Options {
  lines?: LiveLine[];
  session?: Record<string, string>;
  save?: unknown;
  held?: boolean;
  extras?: RecordingExtras | null;
  /** What `recording_journaled_extras` answers (the back end's journal of the take). */
  journaled?: RecordingExtras | null;
  pinned?: string | null;
  detect?: () => Promise<{ language: string | null }>;
  /** Answers of `get_transcription_status`, one per poll; the last repeats. A thrown value fails the poll. */
  polls?: (TranscriptionStatus | Error)[];
  visible?: boolean;
  /** This page starts a take now. */
  starting?: boolean;
  told?: Set<string>;
  /** What `finish_meeting_audio` does. */
  finishAudio?: Error;
  /** What `api_save_recording_extras` does. */
  extrasSave?: Error;
}

const TAKE = {
  last_recording_folder_path: "/rec/take-2",
  last_recording_recording_id: "rec-2",
  last_recording_meeting_name: "Standup",
  indexeddb_current_meeting_id: "meeting-1",
};

function setup(opts: Options = {}) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const statuses: [string, string | undefined][] = [];
  const log: string[] = [];
  const session = memoryStorage(opts.session ?? TAKE);
  const polls = [...(opts.polls ?? [{ is_processing: false, chunks_in_queue: 0, last_activity_ms: 0 }])];
  let clock = 0;
  const sleeps: number[] = [];
  const deps: StopDeps = {
    invoke: (async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === "get_transcription_status") {
        const next = polls.length > 1 ? polls.shift()! : polls[0];
        if (next instanceof Error) throw next;
        return next;
      }
      if (cmd === "api_save_transcript") {
        if (opts.save instanceof Error) throw opts.save;
        return opts.save ?? { meeting_id: "m-1", diarization_status: "unavailable" };
      }
      if (cmd === "api_get_meeting") return { title: "Standup (saved)" };
      if (cmd === "recording_journaled_extras") return opts.journaled ?? null;
      if (cmd === "finish_meeting_audio" && opts.finishAudio) throw opts.finishAudio;
      if (cmd === "api_save_recording_extras" && opts.extrasSave) throw opts.extrasSave;
      if (cmd === "recording_session_let_go_stop") return true;
      return null;
    }) as StopDeps["invoke"],
    session,
    stoppedCopied: async () => void log.push("copied"),
    flush: () => opts.lines ?? [line(1, "hello there"), line(2, "general kenobi")],
    title: () => "+ New Call",
    clearTranscripts: () => void log.push("clear"),
    markMeetingAsSaved: async () => void log.push("marked"),
    setStatus: (s, m) => void statuses.push([s, m]),
    extras: {
      isHeldForConsent: () => opts.held ?? false,
      take: () => (opts.extras === undefined ? null : opts.extras),
      reset: () => void log.push("extras-reset"),
    },
    abandonHeldTake: async () => void log.push("abandoned"),
    summary: {
      pinnedDefault: () => opts.pinned ?? null,
      detect: opts.detect ?? (async () => ({ language: "da" })),
      applyPinnedDefault: async (id) => {
        log.push(`pinned:${id}`);
        return null;
      },
      detectAndCache: async (id) => {
        log.push(`detected:${id}`);
        return null;
      },
    },
    sidebar: {
      setMeetingActive: (a) => void log.push(`active:${a}`),
      refetchMeetings: async () => void log.push("refetch"),
      setCurrentMeeting: (m) => void log.push(`current:${m.id}:${m.title}`),
    },
    clearRecordingFlag: () => void log.push("flag-cleared"),
    navigate: (p) => void log.push(`navigate:${p}`),
    tellNotSaved: (reason, waitsFor) => void log.push(`not-saved:${reason}${waitsFor ? `:${waitsFor}` : ""}`),
    reportMeetingCompleted: async (id, lines) => void log.push(`report:${id}:${lines.length}`),
    sleep: async (ms) => {
      sleeps.push(ms);
      clock += ms;
    },
    now: () => clock,
    visible: () => opts.visible ?? true,
    takeStarting: () => opts.starting ?? false,
    markCopiesSaved: async (folder) => void log.push(`copies-saved:${folder}`),
    dismissNotSaved: () => void log.push("not-saved-dismissed"),
    toldNotSaved: opts.told ?? new Set<string>(),
  };
  return { stop: new StopAndSave(deps), calls, statuses, session, log, sleeps, saves: () => calls.filter(([c]) => c === "api_save_transcript") };
}

afterEach(() => vi.restoreAllMocks());

describe("StopAndSave", () => {
  it("saves the take, stores what goes with it and opens the processing page", async () => {
    const { stop, calls, statuses, session, log, saves } = setup({ extras: { consent: null, markers: [], notes: [{ t: 3, text: "hi" }], gaps: [] } });
    expect(await stop.stop()).toBe("m-1");
    expect(saves()[0][1]).toEqual({
      meetingTitle: "Standup",
      transcripts: [line(1, "hello there"), line(2, "general kenobi")],
      folderPath: "/rec/take-2",
      recordingId: "rec-2",
      platform: null,
      startedAt: null,
      endedAt: null,
      summaryLanguage: "da",
    });
    expect(calls.find(([c]) => c === "api_save_recording_extras")?.[1]).toEqual({
      meetingId: "m-1",
      extras: { consent: null, markers: [], notes: [{ t: 3, text: "hi" }], gaps: [] },
    });
    expect(calls.find(([c]) => c === "start_diarization")?.[1]).toEqual({ meetingId: "m-1" });
    expect(statuses.map(([s]) => s)).toEqual(["stopping", "processing", "processing", "saving", "completed", "idle"]);
    expect(statuses[1][1]).toBe("Waiting for transcription...");
    expect(log).toEqual([
      "copied",
      "extras-reset",
      "detected:m-1",
      "marked",
      "copies-saved:/rec/take-2",
      "refetch",
      "current:m-1:Standup (saved)",
      "navigate:/processing?id=m-1",
      "clear",
      "report:m-1:2",
      "active:false",
    ]);
    expect([...session.map.keys()]).toEqual([]);
  });

  it("saves the extras whenever the page or the back end's journal holds any", async () => {
    const note = { consent: null, markers: [{ t: 4 }], notes: [{ t: 3, text: "Budget" }], gaps: [] };
    const empty = { consent: null, markers: [], notes: [], gaps: [] };
    const cases: { label: string; extras: RecordingExtras | null; journaled: RecordingExtras | null; sent: RecordingExtras | null }[] = [
      { label: "the page's own", extras: note, journaled: null, sent: note },
      // A reload emptied the page's store: the back end merges its journal into an empty save.
      { label: "only the journal's", extras: null, journaled: note, sent: empty },
      { label: "none anywhere", extras: null, journaled: null, sent: null },
    ];
    for (const c of cases) {
      const { stop, calls } = setup({ extras: c.extras, journaled: c.journaled });
      expect(await stop.stop(), c.label).toBe("m-1");
      expect(calls.find(([cmd]) => cmd === "api_save_recording_extras")?.[1], c.label).toEqual(c.sent ? { meetingId: "m-1", extras: c.sent } : undefined);
      if (!c.extras) expect(calls.find(([cmd]) => cmd === "recording_journaled_extras")?.[1], c.label).toEqual({ folderPath: "/rec/take-2" });
    }
  });

  it("a double call gives one save, and both callers get the id", async () => {
    const { stop, saves } = setup();
    expect(await Promise.all([stop.stop(), stop.stop()])).toEqual(["m-1", "m-1"]);
    expect(saves()).toHaveLength(1);
  });

  it("never invokes stop_recording: the stop control has done so already", async () => {
    const { stop, calls } = setup();
    await stop.stop();
    expect(calls.some(([c]) => c === "stop_recording")).toBe(false);
  });

  it.each([
    ["nothing to save: no lines, no folder", { lines: [], session: {} }],
    ["save=false", { lines: [line(1)] }, false],
  ])("%s: no meeting, extras reset, idle", async (_name, opts: Options, save = true) => {
    const { stop, statuses, log, saves } = setup(opts);
    expect(await stop.stop(save)).toBeNull();
    expect(saves()).toHaveLength(0);
    expect(log).toContain("extras-reset");
    expect(statuses.at(-1)?.[0]).toBe("idle");
  });

  it("a folder without lines is still saved (the audio is the meeting)", async () => {
    const { stop, saves } = setup({ lines: [] });
    expect(await stop.stop()).toBe("m-1");
    expect(saves()[0][1]).toMatchObject({ transcripts: [], folderPath: "/rec/take-2", summaryLanguage: null });
  });

  it.each([
    ["an answer without meeting_id", {}, {}, "not-saved:null"],
    ["a failed save", new Error("Failed to save: database or disk is full"), {}, "not-saved:The disk is full"],
    ["a failed save after audio the disk could not take", new Error("database is locked"), { last_recording_save_error: "FFmpeg concat failed: No space left on device" }, "not-saved:The disk is full"],
  ])("%s leaves the take for recovery, tells the user so and ends idle", async (_name, save, more, told) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { stop, statuses, session, log } = setup({ save, session: { ...TAKE, ...more } });
    expect(await stop.stop()).toBeNull();
    expect(log).toContain(told);
    expect(statuses.at(-1)?.[0]).toBe("idle");
    expect(log).not.toContain("marked");
    expect(log).toContain("flag-cleared");
    expect(log.at(-1)).toBe("active:false");
    expect(session.getItem("last_recording_folder_path")).toBe("/rec/take-2");
    expect(session.getItem("indexeddb_current_meeting_id")).toBe("meeting-1");
  });

  it("a take held for consent is abandoned: no poll, no save", async () => {
    const { stop, calls, statuses, log } = setup({ held: true });
    expect(await stop.stop()).toBeNull();
    expect(calls).toEqual([]);
    expect(log).toEqual(["copied", "abandoned", "clear", "active:false", "flag-cleared", "active:false"]);
    expect(statuses).toEqual([["idle", undefined]]);
  });

  it.each([
    ["pinned default: used for the save and stored for the meeting", { pinned: "fr" }, "fr", "pinned:m-1"],
    ["detection failing gives no language", { detect: async () => Promise.reject(new Error("x")) }, null, "detected:m-1"],
  ])("summary language, %s", async (_name, opts: Options, language, stored) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { stop, saves, log } = setup(opts);
    await stop.stop();
    expect(saves()[0][1]?.summaryLanguage).toBe(language);
    expect(log).toContain(stored);
  });
});

describe("StopAndSave of a stop the back end holds", () => {
  const held = (more: Partial<HeldStop> = {}): HeldStop => ({
    stop_id: "7",
    stopping: false,
    kept: true,
    meeting_id: null,
    info: {
      folder_path: "/rec/take-7",
      recording_id: "rec-7",
      meeting_name: "Budget",
      platform: "zoom",
      started_at: "2026-01-01T09:00:00Z",
      ended_at: "2026-01-01T09:30:00Z",
      stop_id: "7",
    },
    lines: [{ id: "seg_1", text: "Lena owns the rollout", display_time: "00:01", sequence_id: 1, audio_start_time: 1, audio_end_time: 2, duration: 1 }],
    ...more,
  });
  const commands = (calls: [string, Record<string, unknown> | undefined][]) => calls.map(([c]) => c);
  // A page loaded anew: nothing of the take in its session values or its store.
  const reloaded = { session: {}, extras: null, journaled: { consent: null, markers: [], notes: [{ t: 3, text: "Lena owns the rollout" }], gaps: [] } };

  it("a page loaded anew saves it from the back end's record at once, marks its copies, then lets it go and opens it", async () => {
    const { stop, calls, statuses, log, saves } = setup(reloaded);
    expect(await stop.stop(true, held())).toBe("m-1");
    expect(saves()[0][1]).toEqual({
      meetingTitle: "Budget",
      transcripts: [
        { id: "seg_1", text: "Lena owns the rollout", timestamp: "00:01", sequence_id: 1, chunk_start_time: 1, is_partial: false, confidence: undefined, audio_start_time: 1, audio_end_time: 2, duration: 1 },
      ],
      folderPath: "/rec/take-7",
      recordingId: "rec-7",
      platform: "zoom",
      startedAt: "2026-01-01T09:00:00Z",
      endedAt: "2026-01-01T09:30:00Z",
      summaryLanguage: "da",
    });
    // No wait for lines: the back end's record is whole.
    expect(commands(calls)).not.toContain("get_transcription_status");
    expect(statuses.map(([st]) => st)).toEqual(["saving", "completed", "idle"]);
    expect(calls.find(([c]) => c === "api_save_recording_extras")?.[1]).toEqual({ meetingId: "m-1", extras: { consent: null, markers: [], notes: [], gaps: [] } });
    expect(log.indexOf("copies-saved:/rec/take-7")).toBeLessThan(log.indexOf("navigate:/processing?id=m-1"));
    const letGo = commands(calls).indexOf("recording_session_let_go_stop");
    expect(calls[letGo][1]).toEqual({ stopId: "7" });
    expect(letGo).toBeGreaterThan(commands(calls).indexOf("api_save_transcript"));
  });

  it.each([
    // What the journal still holds goes with it (a journal the first save took in answers nothing).
    ["saved already by a page that ended", held({ meeting_id: "m-9" }), "m-9", ["recording_journaled_extras", "api_save_recording_extras", "recording_session_let_go_stop", "api_get_meeting"]],
    ["kept nothing (no consent)", held({ kept: false, lines: [] }), null, ["api_discard_recording_folder", "recording_session_let_go_stop"]],
    ["nothing to save", held({ info: { stop_id: "7" }, lines: [] }), null, ["recording_session_let_go_stop"]],
  ])("%s: no save, the stop let go", async (_name, h, answer, made) => {
    const { stop, calls, saves } = setup(reloaded);
    expect(await stop.stop(true, h)).toBe(answer);
    expect(saves()).toHaveLength(0);
    expect(commands(calls)).toEqual(made);
    // A folder given up goes by its recording's identity, never by its name alone.
    for (const [, args] of calls.filter(([c]) => c === "api_discard_recording_folder")) {
      expect(args).toEqual({ folderPath: "/rec/take-7", recordingId: "rec-7" });
    }
  });

  it("a full disk keeps it held and says it is saved once there is room; the next try says nothing until it succeeds", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const told = new Set<string>();
    const full = setup({ ...reloaded, told, save: new Error("Failed to save transcript: The disk is full. Free some space and try again.") });
    expect(await full.stop.stop(true, held())).toBeNull();
    expect(full.log).toContain("not-saved:The disk is full:room");
    expect(commands(full.calls)).not.toContain("recording_session_let_go_stop");
    expect(told).toEqual(new Set(["7"]));

    const again = setup({ ...reloaded, told, save: new Error("The disk is full") });
    expect(await again.stop.stop(true, held())).toBeNull();
    expect(again.statuses).toEqual([]);
    expect(again.log.filter((l) => l.startsWith("not-saved"))).toEqual([]);

    const room = setup({ ...reloaded, told });
    expect(await room.stop.stop(true, held())).toBe("m-1");
    expect(room.statuses.map(([st]) => st)).toEqual(["completed", "idle"]);
    expect(room.log).toContain("not-saved-dismissed");
    expect(told.size).toBe(0);
  });

  it("notes the full disk refused keep the stop held; once there is room they are saved from the journal, quietly", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const told = new Set<string>();
    // The meeting row fits, its notes do not.
    const first = setup({ ...reloaded, told, extrasSave: new Error("Failed to save the recording's notes and markers: The disk is full. Free some space and try again.") });
    expect(await first.stop.stop(true, held())).toBe("m-1");
    expect(commands(first.calls)).not.toContain("recording_session_let_go_stop");
    expect(first.log).toContain("navigate:/processing?id=m-1");
    expect(told).toEqual(new Set(["7"]));

    const room = setup({ ...reloaded, told });
    expect(await room.stop.stop(true, held({ meeting_id: "m-1" }))).toBe("m-1");
    expect(room.calls.find(([c]) => c === "api_save_recording_extras")?.[1]).toEqual({ meetingId: "m-1", extras: { consent: null, markers: [], notes: [], gaps: [] } });
    expect(commands(room.calls)).toContain("recording_session_let_go_stop");
    expect(room.log.some((l) => l.startsWith("navigate"))).toBe(false);
    expect(room.statuses).toEqual([]);
  });

  it("a removal under way keeps it held too, until the removal has ended", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { stop, calls, log } = setup({ ...reloaded, save: new Error("A removal is under way: the recording is kept and saved once it has ended.") });
    expect(await stop.stop(true, held())).toBeNull();
    expect(log).toContain("not-saved:null:removal");
    expect(commands(calls)).not.toContain("recording_session_let_go_stop");
  });

  it("another refusal lets it go to the next start's recovery", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { stop, calls, log } = setup({ ...reloaded, save: new Error("Failed to save transcript: the path is a file") });
    expect(await stop.stop(true, held())).toBeNull();
    expect(log).toContain("not-saved:null");
    expect(calls.find(([c]) => c === "recording_session_let_go_stop")?.[1]).toEqual({ stopId: "7" });
  });

  it.each([
    ["another take records (the back end says so)", held({ recording_now: true }), false],
    ["this page starts another take", held(), true],
  ])("while %s: saved, with the journal's extras only, the page's take left alone", async (_name, h, starting) => {
    const note = { consent: null, markers: [], notes: [{ t: 1, text: "the running take's" }], gaps: [] };
    const { stop, calls, statuses, log, session } = setup({ starting, extras: note, session: TAKE, journaled: note });
    expect(await stop.stop(true, h)).toBe("m-1");
    expect(statuses).toEqual([]);
    expect(log.some((l) => l.startsWith("navigate") || l === "clear" || l === "marked" || l === "extras-reset")).toBe(false);
    expect(calls.find(([c]) => c === "api_save_recording_extras")?.[1]).toEqual({ meetingId: "m-1", extras: { consent: null, markers: [], notes: [], gaps: [] } });
    expect(Object.fromEntries(session.map)).toEqual(TAKE);
  });

  it("finishes the audio the full disk left unfinished before it opens the meeting; a failure is kept for the meeting's page", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const unfinished = held({ info: { ...held().info, save_error: "The meeting's folder has no room for the last 16.5s of its audio" } });
    const ok = setup(reloaded);
    await ok.stop.stop(true, unfinished);
    const made = commands(ok.calls);
    expect(made).toContain("finish_meeting_audio");
    // api_get_meeting is the last call before the window moves to the meeting.
    expect(made.indexOf("finish_meeting_audio")).toBeLessThan(made.indexOf("api_get_meeting"));
    expect(ok.statuses).toContainEqual(["saving", "Finishing the audio..."]);
    expect(ok.session.getItem("audio_save_error:m-1")).toBeNull();
    const failed = setup({ ...reloaded, finishAudio: new Error("The disk is full") });
    await failed.stop.stop(true, unfinished);
    expect(failed.session.getItem("audio_save_error:m-1")).toBe("The meeting's folder has no room for the last 16.5s of its audio");
  });

  it("the page's own stop lets the hold go once it is saved, or when nothing is kept", async () => {
    const saved = setup({ session: { ...TAKE, last_recording_stop_id: "3" } });
    expect(await saved.stop.stop()).toBe("m-1");
    expect(saved.calls.find(([c]) => c === "recording_session_let_go_stop")?.[1]).toEqual({ stopId: "3" });
    const discarded = setup({ session: { ...TAKE, last_recording_stop_id: "3" } });
    expect(await discarded.stop.stop(false)).toBeNull();
    expect(discarded.calls.find(([c]) => c === "recording_session_let_go_stop")?.[1]).toEqual({ stopId: "3" });
  });
});

describe("StopAndSave waiting for the transcription", () => {
  const busy = (chunks: number, idle = 0): TranscriptionStatus => ({ is_processing: true, chunks_in_queue: chunks, last_activity_ms: idle });
  const done: TranscriptionStatus = { is_processing: false, chunks_in_queue: 0, last_activity_ms: 0 };

  it.each([
    // name, polls, page visible, polls made, sleeps before the flush's 500 ms
    ["done at once: 4 s for the last events", [done], true, 1, [4000]],
    ["queue draining: polls every 500 ms", [busy(3), busy(1), done], true, 3, [500, 500, 4000]],
    ["idle 9 s with queue 0 counts as done", [busy(0, 9000)], true, 1, [4000]],
    ["a failed poll ends polling, then 4 s", [new Error("gone")], true, 1, [4000]],
    ["a hidden page does not poll, then 4 s", [busy(5)], false, 0, [4000]],
    ["20 s without done: goes on at once", [busy(2)], true, 41, Array(40).fill(500)],
  ])("%s", async (_name, polls, visible, pollCount, sleeps) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const s = setup({ polls: polls as (TranscriptionStatus | Error)[], visible });
    await s.stop.stop();
    expect(s.calls.filter(([c]) => c === "get_transcription_status")).toHaveLength(pollCount);
    expect(s.sleeps).toEqual([...sleeps, 500]);
  });

  it("shows the chunks left while the queue drains", async () => {
    const { stop, statuses } = setup({ polls: [busy(3), done] });
    await stop.stop();
    expect(statuses).toContainEqual(["processing", "Processing 3 remaining chunks..."]);
    expect(statuses).toContainEqual(["processing", "Flushing transcript buffer..."]);
  });
});

describe("transcriptionDone", () => {
  it.each([
    [{ is_processing: false, chunks_in_queue: 0, last_activity_ms: 0 }, true],
    [{ is_processing: true, chunks_in_queue: 0, last_activity_ms: 9_000 }, true],
    [{ is_processing: true, chunks_in_queue: 0, last_activity_ms: 8_000 }, false],
    [{ is_processing: false, chunks_in_queue: 2, last_activity_ms: 9_000 }, false],
  ])("%o → %s", (s, done) => expect(transcriptionDone(s)).toBe(done));
});

describe("copyStoppedPayload", () => {
  it("keeps why a saved meeting's audio could not be finished for the page that opens it", async () => {
    const { stop, session } = setup({ session: { ...TAKE, last_recording_save_error: "No space left on device" } });
    expect(await stop.stop()).toBe("m-1");
    expect(session.getItem("audio_save_error:m-1")).toBe("No space left on device");
    expect(session.getItem("last_recording_save_error")).toBeNull();
  });

  it("copies the non-empty texts into the five session values, clearing an earlier take's", () => {
    const session = memoryStorage({ last_recording_folder_path: "/rec/earlier", last_recording_meeting_name: "Earlier" });
    copyStoppedPayload({ folder_path: "/rec/a", meeting_name: "", platform: null, started_at: "2026-01-01T00:00:00Z", save_error: "No space left on device" }, session);
    expect(Object.fromEntries(session.map)).toEqual({
      last_recording_folder_path: "/rec/a",
      last_recording_started_at: "2026-01-01T00:00:00Z",
      last_recording_save_error: "No space left on device",
    });
  });
});
