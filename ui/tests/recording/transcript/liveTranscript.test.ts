import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RecordingExtrasStore } from "../../../src/recording/extras/extrasStore";
import { RecoveryStore } from "../../../src/recording/transcript/RecoveryStore";
import { LiveTranscript, fallbackTitle, type HistoryEntry } from "../../../src/recording/transcript/liveTranscript";
import type { TranscriptUpdate } from "../../../src/recording/transcript/transcriptBuffer";
import { memoryStorage } from "../../shell/support";

const START = Date.UTC(2026, 2, 5, 14, 7);

function setup(answers: Record<string, unknown> = {}, session: Record<string, string> = {}) {
  const factory = new IDBFactory();
  const recovery = new RecoveryStore(() => factory, () => Date.now());
  const extras = new RecordingExtrasStore();
  const mem = memoryStorage(session);
  const live = new LiveTranscript({
    invoke: (async (cmd: string) => {
      const a = answers[cmd];
      if (a instanceof Error) throw a;
      return a ?? null;
    }) as never,
    recovery,
    enqueueWrite: (w) => extras.enqueueWrite(w),
    session: mem,
    now: () => Date.now(),
  });
  const changes = vi.fn();
  live.subscribe(changes);
  // Settles the write queue: a no-op write resolves after every earlier one.
  const settled = () => extras.enqueueWrite(async () => {});
  return { live, recovery, extras, session: mem, changes, settled };
}

const update = (sequence_id: number | undefined, text: string, chunk_start_time?: number): TranscriptUpdate => ({
  text,
  timestamp: "00:00",
  sequence_id,
  chunk_start_time,
});

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(START);
});
afterEach(() => vi.useRealTimers());

describe("LiveTranscript", () => {
  it("batches 2, 1, 3 arriving within 10 ms into one change, in audio order", async () => {
    const { live, changes } = setup();
    live.receive(update(2, "b", 5));
    vi.advanceTimersByTime(4);
    live.receive(update(1, "a", 5));
    live.receive(update(3, "c", 2));
    live.receive(update(3, "c again", 2));
    live.receive(update(undefined, "no id", 0));
    live.receive(null as never);
    vi.advanceTimersByTime(9);
    expect(changes).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(changes).toHaveBeenCalledTimes(1);
    expect(live.transcripts.map((l) => l.text)).toEqual(["c", "a", "b"]);
  });

  it("keeps a copy of the take: record, folder, every line, and marks it saved", async () => {
    const { live, recovery, session, settled } = setup(
      { get_recording_meeting_name: null, get_meeting_folder_path: "/rec/live" },
      { last_recording_folder_path: "/rec/earlier-take", last_recording_meeting_name: "Earlier" },
    );
    live.recordingStarted();
    const id = `meeting-${START}`;
    expect(session.getItem("indexeddb_current_meeting_id")).toBe(id);
    // The earlier take's values are gone before anything of this take can use them.
    expect(session.getItem("last_recording_folder_path")).toBeNull();
    expect(session.getItem("last_recording_meeting_name")).toBeNull();
    live.receive({ ...update(1, "hello"), source: "mic" } as TranscriptUpdate);
    live.receive(update(2, "world"));
    await settled();
    expect(live.meetingTitle).toBe(fallbackTitle(START));
    expect(await recovery.getMeetingMetadata(id)).toMatchObject({
      title: expect.stringMatching(/^Meeting - Mar 5, \d{2}:07$/),
      startTime: START,
      transcriptCount: 2,
      savedToSQLite: false,
      folderPath: "/rec/live",
    });
    expect((await recovery.getTranscripts(id)).map((l) => [l.text, l.source])).toEqual([
      ["hello", "mic"],
      ["world", undefined],
    ]);

    live.recordingStopped({ folder_path: "/rec/final", recording_id: "rec-1" });
    await live.markMeetingAsSaved();
    expect(await recovery.getMeetingMetadata(id)).toMatchObject({ folderPath: "/rec/final", recordingId: "rec-1", savedToSQLite: true });
    expect(live.currentMeetingId).toBeNull();
    expect(session.getItem("indexeddb_current_meeting_id")).toBeNull();
  });

  it("uses the recording's name as title when the back end has one", async () => {
    const { live, settled } = setup({ get_recording_meeting_name: "Standup" });
    live.recordingStarted();
    await settled();
    expect(live.meetingTitle).toBe("Standup");
  });

  it("writes nothing of a take held for consent until it is confirmed, and nothing at all when it is discarded", async () => {
    for (const outcome of ["confirmed", "discarded"] as const) {
      const { live, recovery, extras, settled } = setup();
      extras.holdForConsent(true);
      live.recordingStarted();
      live.receive(update(1, "held line"));
      await Promise.resolve();
      expect(await recovery.getMeetingMetadata(`meeting-${START}`)).toBeNull();
      if (outcome === "confirmed") {
        extras.confirmConsent({ announcedAt: "", region: "DE", language: "de", wording: "", strict: true, participants: [] });
      } else {
        extras.reset();
      }
      await settled();
      const record = await recovery.getMeetingMetadata(`meeting-${START}`);
      if (outcome === "confirmed") expect(record).toMatchObject({ transcriptCount: 1 });
      else expect(record).toBeNull();
    }
  });

  it("marking saved without any copy logs and changes nothing", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { live, recovery } = setup();
    const mark = vi.spyOn(recovery, "markMeetingSaved");
    await live.markMeetingAsSaved();
    expect(mark).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalled();
  });

  it("a window reloaded during a recording reads the lines back, and goes on writing the take's copy", async () => {
    const history: HistoryEntry[] = [
      { id: "h2", text: "second", display_time: "00:05", sequence_id: 2, audio_start_time: 5, audio_end_time: 8, duration: 3, confidence: 0.9 },
      { id: "h1", text: "first", display_time: "00:00", sequence_id: 1, audio_start_time: 0, audio_end_time: 5, duration: 5 },
    ];
    const { live, recovery, settled } = setup(
      { get_transcript_history: history, get_recording_meeting_name: "Planning" },
      { indexeddb_current_meeting_id: "meeting-7" },
    );
    await recovery.saveMeetingMetadata({ meetingId: "meeting-7", title: "Planning", startTime: 0, lastUpdated: 0, transcriptCount: 0, savedToSQLite: false });
    await live.reloadFromHistory();
    expect(live.meetingTitle).toBe("Planning");
    expect(live.transcripts).toEqual([
      { id: "h1", text: "first", timestamp: "00:00", sequence_id: 1, chunk_start_time: 0, is_partial: false, confidence: undefined, audio_start_time: 0, audio_end_time: 5, duration: 5 },
      { id: "h2", text: "second", timestamp: "00:05", sequence_id: 2, chunk_start_time: 5, is_partial: false, confidence: 0.9, audio_start_time: 5, audio_end_time: 8, duration: 3 },
    ]);
    live.receive(update(3, "third", 8));
    live.receive(update(2, "second again", 5));
    vi.advanceTimersByTime(10);
    expect(live.transcripts.map((l) => l.text)).toEqual(["first", "second", "third"]);
    await settled();
    expect((await recovery.getMeetingMetadata("meeting-7"))?.transcriptCount).toBe(2);
  });
});
