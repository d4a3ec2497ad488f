import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, describe, expect, it, vi } from "vitest";
import { RecoveryStore, type RecoveryMeeting } from "../../../src/recording/transcript/RecoveryStore";
import {
  OTHER_COPY_MAY_RECORD,
  OTHER_COPY_RETRY_MS,
  SAVE_AFTER_REMOVAL,
  recoveredLines,
  recoveryAllowed,
  runStartupRecovery,
  saveUnsavedCopies,
  startupRecoveryOnce,
  type RecoveryDeps,
} from "../../../src/recording/transcript/startupRecovery";

const DAY = 86_400_000;
const OTHER_COPY_REFUSAL = `Refused meeting folder: ${OTHER_COPY_MAY_RECORD} (its checkpoints changed in the last 10 minutes)`;
const NOW = 1_000 * DAY;

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

function setup(answers: Record<string, Answer> = {}) {
  const factory = new IDBFactory();
  let now = NOW;
  const store = new RecoveryStore(() => factory, () => now);
  const calls: [string, Record<string, unknown>][] = [];
  let saves = 0;
  const log: string[] = [];
  const deps: RecoveryDeps = {
    invoke: (async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args]);
      const a = cmd in answers ? answers[cmd] : cmd === "api_save_transcript" ? () => ({ meeting_id: `saved-${++saves}` }) : null;
      const value = typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
      if (value instanceof Error) throw value;
      return value;
    }) as RecoveryDeps["invoke"],
    store,
    applyPinnedDefault: async (id) => void log.push(`pinned:${id}`),
    refetchMeetings: async () => void log.push("refetch"),
    navigate: (p) => void log.push(`navigate:${p}`),
    tellFailed: (n) => void log.push(`told:${n}`),
    now: () => now,
  };
  const copy = async (id: string, age: number, lines: string[], extra: Partial<RecoveryMeeting> = {}) => {
    for (const [i, text] of lines.entries()) await store.saveTranscript(id, { text, sequence_id: i + 1, timestamp: `00:0${i}` });
    await store.saveMeetingMetadata({ meetingId: id, title: `Title ${id}`, startTime: NOW - age, lastUpdated: NOW - age, transcriptCount: lines.length, savedToSQLite: false, ...extra });
  };
  const saved = () => calls.filter(([c]) => c === "api_save_transcript").map(([, a]) => a);
  return { deps, store, calls, log, copy, saved, later: (ms: number) => (now += ms) };
}

afterEach(() => vi.restoreAllMocks());
const quiet = () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
};

describe("start-up recovery", () => {
  it("saves an unsaved copy with its lines and rebuilt audio, then opens the last meeting saved", async () => {
    const { deps, store, calls, log, copy, saved } = setup({ has_audio_checkpoints: true, recover_audio_from_checkpoints: { status: "success" } });
    await copy("meeting-a", DAY, ["one", "two"], { folderPath: "/rec/a" });
    await copy("meeting-b", 2 * DAY, ["three"], { folderPath: "/rec/b" });
    expect((await runStartupRecovery(deps)).saved).toEqual(["saved-1", "saved-2"]);
    expect(saved()[0]).toEqual({
      meetingTitle: "Title meeting-a",
      transcripts: [
        expect.objectContaining({ text: "one", sequence_id: 1, timestamp: "00:00", is_partial: false }),
        expect.objectContaining({ text: "two", sequence_id: 2 }),
      ],
      folderPath: "/rec/a",
      platform: null,
      // When the meeting took place, not when it was recovered.
      startedAt: new Date(NOW - DAY).toISOString(),
      endedAt: new Date(NOW - DAY).toISOString(),
      summaryLanguage: null,
    });
    expect(calls.filter(([c]) => c === "recover_audio_from_checkpoints").map(([, a]) => a)).toEqual([
      { meetingFolder: "/rec/a", sampleRate: 48_000 },
      { meetingFolder: "/rec/b", sampleRate: 48_000 },
    ]);
    expect(calls.filter(([c]) => c === "cleanup_checkpoints")).toHaveLength(2);
    expect(log).toEqual(["pinned:saved-1", "pinned:saved-2", "refetch", "navigate:/processing?id=saved-2"]);
    expect(await store.getAllMeetings()).toEqual([]);
  });

  it.each([
    // name, age, lines, folder, answers, folder saved with (undefined: no save)
    ["updated 1 s ago: not yet", 1_000, ["x"], "/rec/f", { has_audio_checkpoints: true }, undefined],
    ["lines, no folder, none from the back end: saved without audio", DAY, ["x"], undefined, {}, null],
    ["folder with checkpoints: kept", DAY, ["x"], "/rec/f", { has_audio_checkpoints: true }, "/rec/f"],
    ["folder whose audio a stop saved (no checkpoints): kept", DAY, [], "/rec/f", { has_audio_checkpoints: false, has_saved_audio: true }, "/rec/f"],
    ["folder with neither: dropped, lines saved", DAY, ["x"], "/rec/f", { has_audio_checkpoints: new Error("gone"), has_saved_audio: false }, null],
    ["audio not rebuilt: lines still saved with the folder", DAY, ["x"], "/rec/f", { has_audio_checkpoints: true, recover_audio_from_checkpoints: new Error("FFmpeg not found") }, "/rec/f"],
    ["folder another copy may be recording into: left alone", DAY, ["x"], "/rec/f", { has_audio_checkpoints: new Error(OTHER_COPY_REFUSAL), has_saved_audio: new Error(OTHER_COPY_REFUSAL) }, undefined],
  ])("%s", async (_name, age, lines, folder, answers, savedWith) => {
    quiet();
    const { deps, copy, saved, calls } = setup(answers);
    await copy("m", age, lines, folder ? { folderPath: folder } : {});
    await runStartupRecovery(deps);
    if (savedWith === undefined) expect(saved()).toEqual([]);
    else expect(saved().map((a) => a.folderPath)).toEqual([savedWith]);
    if (savedWith === null) expect(calls.some(([c]) => c === "recover_audio_from_checkpoints")).toBe(false);
  });

  // What was typed during the take lives on in the back end's journal (the folder's file after a
  // crash): the recovered meeting takes it in.
  it.each([
    ["a journal", { consent: null, markers: [], notes: [{ t: 3, text: "Budget" }], gaps: [] }, 1],
    ["none", null, 0],
  ])("a recovered meeting whose folder keeps %s saves its extras accordingly", async (_name, journaled, saves) => {
    const { deps, copy, calls } = setup({ has_audio_checkpoints: true, recording_journaled_extras: journaled });
    await copy("m", DAY, ["x"], { folderPath: "/rec/f" });
    await runStartupRecovery(deps);
    expect(calls.find(([c]) => c === "recording_journaled_extras")?.[1]).toEqual({ folderPath: "/rec/f" });
    const sent = calls.filter(([c]) => c === "api_save_recording_extras").map(([, a]) => a);
    expect(sent).toEqual(saves ? [{ meetingId: "saved-1", extras: { consent: null, markers: [], notes: [], gaps: [] } }] : []);
  });

  // The checkpoints go only after a join that made the audio; the back end then removes only
  // what the checked join holds.
  it.each([
    ["success", 1],
    ["failed", 0],
  ])("a recovery whose join answers %s cleans up %i time(s)", async (status, cleanups) => {
    quiet();
    const { deps, copy, calls } = setup({ has_audio_checkpoints: true, recover_audio_from_checkpoints: { status } });
    await copy("m", DAY, ["x"], { folderPath: "/rec/f" });
    await runStartupRecovery(deps);
    expect(calls.filter(([c]) => c === "cleanup_checkpoints")).toHaveLength(cleanups);
  });

  // A full disk cut the page's copy short while the folder's transcripts.json kept every line (or
  // the other way round): the fuller one is saved.
  it.each([
    ["the folder's", ["one"], ["one", "two", "three", "four", "five"], ["one", "two", "three", "four", "five"]],
    ["the page's", ["one", "two"], ["one"], ["one", "two"]],
    ["the page's on a tie", ["page one"], ["file one"], ["page one"]],
  ])("saves %s lines when they are fuller", async (_name, page, file, expected) => {
    const folderLines = file.map((text, i) => ({ id: `seg_${i + 1}`, text, display_time: `00:0${i}`, sequence_id: i + 1, audio_start_time: 10 - i, audio_end_time: 11 - i, duration: 1, confidence: null }));
    const { deps, copy, saved, calls } = setup({ has_audio_checkpoints: true, read_folder_transcripts: folderLines });
    await copy("m", DAY, page, { folderPath: "/rec/f" });
    await runStartupRecovery(deps);
    expect(calls.find(([c]) => c === "read_folder_transcripts")?.[1]).toEqual({ meetingFolder: "/rec/f" });
    const lines = saved()[0].transcripts as { text: string }[];
    expect(lines.map((l) => l.text).sort()).toEqual([...expected].sort());
    if (file.length > page.length) {
      // In the order of the audio, each with its place in it.
      expect(lines.map((l) => l.text)).toEqual([...file].reverse());
      expect(lines[0]).toMatchObject({ timestamp: "00:04", audio_start_time: 6, chunk_start_time: 6, is_partial: false, sequence_id: 5 });
    }
  });

  it("a copy whose folder another copy may be recording into stays as it is, and is looked at again later in the run", async () => {
    const { deps, store, copy, log } = setup({ has_audio_checkpoints: new Error(OTHER_COPY_REFUSAL), has_saved_audio: new Error(OTHER_COPY_REFUSAL) });
    quiet();
    await copy("m", DAY, ["x"], { folderPath: "/rec/live" });
    expect(await runStartupRecovery(deps)).toEqual({ saved: [], retryInMs: OTHER_COPY_RETRY_MS });
    expect((await store.getAllMeetings()).map((m) => [m.meetingId, m.savedToSQLite, m.recoveryFailedAt ?? null])).toEqual([["m", false, null]]);
    expect(log).toEqual([]);
  });

  it("a save refused while a removal runs keeps the copy, untold and not failed, and counts it unsaved; the next run saves it", async () => {
    quiet();
    let refusing = true;
    const { deps, store, copy, log, saved } = setup({
      api_save_transcript: () => (refusing ? new Error(SAVE_AFTER_REMOVAL) : { meeting_id: "saved-later" }),
    });
    await copy("m", DAY, ["x"]);
    expect(await saveUnsavedCopies(deps)).toBe(1);
    expect((await runStartupRecovery(deps)).saved).toEqual([]);
    expect((await store.getAllMeetings()).map((m) => [m.meetingId, m.savedToSQLite, m.recoveryFailedAt ?? null])).toEqual([["m", false, null]]);
    expect(log).toEqual([]);
    // The removals have answered.
    refusing = false;
    expect((await runStartupRecovery(deps)).saved).toEqual(["saved-later"]);
    expect(saved()).toHaveLength(3);
  });

  it("finishes the audio of saved meetings whose stop could not, on every run", async () => {
    const { deps, calls } = setup();
    await runStartupRecovery(deps);
    expect(calls.map(([c]) => c)).toContain("finish_saved_meetings_audio");
  });

  it("a copy updated 1 s ago is skipped, and says when it has settled enough to be tried", async () => {
    const { deps, copy, saved, later } = setup();
    await copy("young", 1_000, ["x"]);
    await copy("younger", 500, ["y"]);
    expect(await runStartupRecovery(deps)).toEqual({ saved: [], retryInMs: 1_001 });
    later(1_001);
    expect(await runStartupRecovery(deps)).toEqual({ saved: ["saved-1"], retryInMs: 500 });
    expect(saved().map((a) => a.meetingTitle)).toEqual(["Title young"]);
    later(500);
    expect(await runStartupRecovery(deps)).toEqual({ saved: ["saved-2"], retryInMs: null });
  });

  it("a copy stamped in the future (the clock stepped back) is looked at again after the settle time", async () => {
    const { deps, copy } = setup();
    await copy("ahead", -60_000, ["x"]);
    expect(await runStartupRecovery(deps)).toEqual({ saved: [], retryInMs: 2_001 });
  });

  it("a copy with neither lines nor audio is deleted", async () => {
    quiet();
    const { deps, store, copy, saved, log } = setup({ has_audio_checkpoints: false, has_saved_audio: false });
    await copy("m", DAY, [], { folderPath: "/rec/empty" });
    await runStartupRecovery(deps);
    expect(saved()).toEqual([]);
    expect(await store.getMeetingMetadata("m")).toBeNull();
    expect(log).toEqual([]);
  });

  it("an 8-day-old unsaved copy is tried first; when that fails the user is told, and only the next run prunes it", async () => {
    quiet();
    const { deps, store, copy, log, later } = setup({ api_save_transcript: new Error("database locked") });
    await copy("old", 8 * DAY, ["only copy"]);
    await runStartupRecovery(deps);
    expect(log).toEqual(["told:1"]);
    expect(await store.getMeetingMetadata("old")).toMatchObject({ recoveryFailedAt: NOW });
    expect(await store.getTranscripts("old")).toHaveLength(1);

    later(1_000);
    await runStartupRecovery(deps);
    expect(await store.getMeetingMetadata("old")).toBeNull();
    expect(log).toEqual(["told:1"]);
  });

  it("an 8-day-old unsaved copy that can be saved is saved, not deleted", async () => {
    const { deps, copy, saved } = setup();
    await copy("old", 8 * DAY, ["only copy"]);
    expect((await runStartupRecovery(deps)).saved).toEqual(["saved-1"]);
    expect(saved()[0].transcripts).toEqual([expect.objectContaining({ text: "only copy" })]);
  });

  it("a save answering without meeting_id is a failure the user is told about", async () => {
    quiet();
    const { deps, store, copy, log } = setup({ api_save_transcript: {} });
    await copy("m", DAY, ["x"]);
    expect((await runStartupRecovery(deps)).saved).toEqual([]);
    expect(log).toEqual(["told:1"]);
    expect((await store.getAllMeetings()).map((m) => m.meetingId)).toEqual(["m"]);
  });

  it.each([
    ["a stop made elsewhere waits for its save", { recording_session_peek_pending_stop: true }],
    ["the back end records (the page has not caught up)", { is_recording: true }],
  ])("does nothing when %s", async (_name, answers) => {
    const { deps, copy, saved } = setup(answers);
    await copy("m", DAY, ["x"]);
    expect((await runStartupRecovery(deps)).saved).toEqual([]);
    expect(saved()).toEqual([]);
  });

  it("runs once at a time: a trigger while a run is under way is ignored", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { deps, copy, saved } = setup({ recording_session_peek_pending_stop: () => gate.then(() => false) });
    await copy("m", DAY, ["x"]);
    const first = startupRecoveryOnce(deps);
    expect(await startupRecoveryOnce(deps)).toBeNull();
    release();
    expect((await first)?.saved).toEqual(["saved-1"]);
    expect(saved()).toHaveLength(1);
  });
});

describe("recoveryAllowed", () => {
  it.each([
    [false, "idle", true],
    [false, "error", true],
    [false, "completed", true],
    [true, "idle", false],
    [false, "stopping", false],
    [false, "processing", false],
    [false, "saving", false],
  ] as const)("recording=%s status=%s → %s", (isRecording, status, allowed) =>
    expect(recoveryAllowed({ isRecording, status })).toBe(allowed),
  );
});

describe("recoveredLines", () => {
  it("numbers lines without a sequence id by position and keeps the first of a sequence id", () => {
    const lines = recoveredLines([
      { id: 4, meetingId: "m", storedAt: 0, text: "a", sequence_id: 1 },
      { id: 5, meetingId: "m", storedAt: 0, text: "a again", sequence_id: 1 },
      { id: 6, meetingId: "m", storedAt: 0, text: "b", is_partial: true },
    ]);
    expect(lines.map((l) => [l.id, l.text, l.sequence_id, l.is_partial])).toEqual([
      ["4", "a", 1, false],
      ["6", "b", 2, true],
    ]);
  });
});
