import { describe, expect, it, vi } from "vitest";
import { StopAndSave, transcriptionDone, type RecordingStopped, type StopDeps } from "../../src/recording/transcript/stopAndSave";
import type { LiveLine } from "../../src/recording/transcript/transcriptBuffer";

const line = (n: number): LiveLine => ({ id: `x-${n}`, text: `line ${n}`, timestamp: "00:00", sequence_id: n, is_partial: false });

function memorySession(initial: Record<string, string> = {}) {
  const m = new Map(Object.entries(initial));
  return {
    getItem: (k: string) => m.get(k) ?? null,
    setItem: (k: string, v: string) => void m.set(k, v),
    removeItem: (k: string) => void m.delete(k),
    map: m,
  };
}

function setup(opts: { lines?: LiveLine[]; stopped?: RecordingStopped | null; save?: unknown; session?: Record<string, string> } = {}) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const statuses: string[] = [];
  const session = memorySession(opts.session);
  let clock = 0;
  const deps: StopDeps = {
    invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      if (cmd === "get_transcription_status") return { is_processing: false, chunks_in_queue: 0, last_activity_ms: 0 };
      if (cmd === "api_save_transcript") {
        if (opts.save instanceof Error) throw opts.save;
        return opts.save ?? { meeting_id: "m-1" };
      }
      return null;
    }) as StopDeps["invoke"],
    session,
    stopped: async () => (opts.stopped === undefined ? { folder_path: "/rec/take-2", meeting_name: "Standup" } : opts.stopped),
    flush: () => opts.lines ?? [line(1)],
    title: () => "+ New Call",
    setStatus: (s) => statuses.push(s),
    sleep: async (ms) => void (clock += ms),
    now: () => clock,
    visible: () => true,
  };
  return { stop: new StopAndSave(deps), calls, statuses, session };
}

describe("StopAndSave", () => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  it("a double stop gives one stop_recording and one save, and both callers get the id", async () => {
    const { stop, calls, statuses } = setup();
    const [a, b] = await Promise.all([stop.stop(), stop.stop()]);
    expect([a, b]).toEqual(["m-1", "m-1"]);
    expect(calls.filter(([c]) => c === "stop_recording")).toHaveLength(1);
    const saves = calls.filter(([c]) => c === "api_save_transcript");
    expect(saves).toHaveLength(1);
    expect(saves[0][1]).toMatchObject({ meetingTitle: "Standup", folderPath: "/rec/take-2", transcripts: [line(1)] });
    expect(statuses).toEqual(["stopping", "processing", "processing", "saving", "completed"]);
  });

  it("never uses an earlier take's folder: the stale session value is cleared before the stop", async () => {
    const { stop, calls } = setup({ lines: [], stopped: null, session: { last_recording_folder_path: "/rec/take-1" } });
    expect(await stop.stop()).toBeNull();
    expect(calls.some(([c]) => c === "api_save_transcript")).toBe(false);
  });

  it.each([
    ["nothing to save", { lines: [], stopped: { folder_path: null } }],
    ["a save without meeting id", { save: {} }],
    ["a failed save", { save: new Error("disk full") }],
  ])("%s ends idle with no meeting id", async (_name, opts) => {
    const { stop, statuses, session } = setup(opts as Parameters<typeof setup>[0]);
    expect(await stop.stop()).toBeNull();
    expect(statuses.at(-1)).toBe("idle");
    // Left for a later recovery: what a failed save needs stays in the session.
    if ("save" in opts) expect(session.getItem("last_recording_folder_path")).toBe("/rec/take-2");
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
