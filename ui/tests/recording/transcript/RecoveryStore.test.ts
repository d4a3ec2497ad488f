import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DB_NAME, RecoveryStore, type RecoveryMeeting } from "../../../src/recording/transcript/RecoveryStore";

const DAY = 86_400_000;
const NOW = 100 * DAY;

function fresh(now = () => NOW) {
  const factory = new IDBFactory();
  return { store: new RecoveryStore(() => factory, now), factory };
}

const meeting = (id: string, lastUpdated: number, extra: Partial<RecoveryMeeting> = {}): RecoveryMeeting => ({
  meetingId: id,
  title: id,
  startTime: lastUpdated,
  lastUpdated,
  transcriptCount: 0,
  savedToSQLite: false,
  ...extra,
});

afterEach(() => vi.restoreAllMocks());

describe("RecoveryStore", () => {
  it("creates the two stores with their indexes, opening once for concurrent callers", async () => {
    const { store, factory } = fresh();
    const open = vi.spyOn(factory, "open");
    const [a, b] = await Promise.all([store.init(), store.init()]);
    expect(a).toBe(b);
    expect(open).toHaveBeenCalledTimes(1);
    expect(a.name).toBe(DB_NAME);
    expect(a.version).toBe(1);
    const tx = a.transaction(["meetings", "transcripts"]);
    expect(tx.objectStore("meetings").keyPath).toBe("meetingId");
    expect([...tx.objectStore("meetings").indexNames]).toEqual(["lastUpdated", "savedToSQLite"]);
    expect(tx.objectStore("transcripts").autoIncrement).toBe(true);
    expect([...tx.objectStore("transcripts").indexNames]).toEqual(["meetingId", "storedAt"]);
  });

  it("keeps every payload field, counts the lines and answers them by sequence id", async () => {
    const { store } = fresh();
    await store.saveMeetingMetadata(meeting("meeting-1", NOW - 5000));
    for (const seq of [3, 1, 2]) {
      await store.saveTranscript("meeting-1", { text: `t${seq}`, sequence_id: seq, source: "mic", uncertain_word: "x", id: "bogus" });
    }
    await store.saveTranscript("meeting-2", { text: "other", sequence_id: 1 });
    const lines = await store.getTranscripts("meeting-1");
    expect(lines.map((l) => l.text)).toEqual(["t1", "t2", "t3"]);
    expect(lines[0]).toMatchObject({ meetingId: "meeting-1", storedAt: NOW, source: "mic", uncertain_word: "x" });
    expect(typeof lines[0].id).toBe("number");
    expect(await store.getMeetingMetadata("meeting-1")).toMatchObject({ transcriptCount: 3, lastUpdated: NOW });
  });

  it("lists only unsaved copies, newest first; marks saved; deletes a copy with its lines", async () => {
    const { store } = fresh();
    await store.saveMeetingMetadata(meeting("old", NOW - 3 * DAY));
    await store.saveMeetingMetadata(meeting("new", NOW - DAY));
    await store.saveMeetingMetadata(meeting("saved", NOW, { savedToSQLite: true }));
    expect((await store.getAllMeetings()).map((m) => m.meetingId)).toEqual(["new", "old"]);

    await store.markMeetingSaved("old");
    expect(await store.getMeetingMetadata("old")).toMatchObject({ savedToSQLite: true, lastUpdated: NOW });

    await store.saveTranscript("new", { text: "a", sequence_id: 1 });
    await store.deleteMeeting("new");
    expect(await store.getMeetingMetadata("new")).toBeNull();
    expect(await store.getTranscripts("new")).toEqual([]);
  });

  it.each([
    // name, record, removed by deleteOldMeetings(7), removed by deleteSavedMeetings(24)
    ["unsaved, 8 days, never tried", meeting("m", NOW - 8 * DAY), false, false],
    ["unsaved, 8 days, recovery failed and told", meeting("m", NOW - 8 * DAY, { recoveryFailedAt: NOW - DAY }), true, false],
    ["unsaved, 6 days, recovery failed", meeting("m", NOW - 6 * DAY, { recoveryFailedAt: NOW - DAY }), false, false],
    ["saved, 8 days", meeting("m", NOW - 8 * DAY, { savedToSQLite: true }), true, true],
    ["saved, 25 hours", meeting("m", NOW - 25 * 3_600_000, { savedToSQLite: true }), false, true],
    ["saved, 23 hours", meeting("m", NOW - 23 * 3_600_000, { savedToSQLite: true }), false, false],
  ])("pruning: %s", async (_name, record, byAge, bySaved) => {
    for (const [prune, removed] of [
      [(s: RecoveryStore) => s.deleteOldMeetings(7), byAge],
      [(s: RecoveryStore) => s.deleteSavedMeetings(24), bySaved],
    ] as const) {
      const { store } = fresh();
      // The line first: a line counted into its record would make the record new again.
      await store.saveTranscript("m", { text: "a", sequence_id: 1 });
      await store.saveMeetingMetadata(record);
      expect(await prune(store)).toBe(removed ? 1 : 0);
      expect((await store.getTranscripts("m")).length).toBe(removed ? 0 : 1);
    }
  });

  it("reads answer empty values and writes only warn when the database cannot open; deleteMeeting passes it on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = new RecoveryStore(() => {
      throw new Error("no storage");
    });
    expect(await store.getAllMeetings()).toEqual([]);
    expect(await store.getMeetingMetadata("x")).toBeNull();
    expect(await store.deleteOldMeetings(7)).toBe(0);
    await expect(store.saveTranscript("x", { text: "a" })).resolves.toBeUndefined();
    await expect(store.deleteMeeting("x")).rejects.toThrow("no storage");
    expect(warn).toHaveBeenCalled();
  });
});
