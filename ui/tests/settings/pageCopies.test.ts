import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it, vi } from "vitest";
import { RecoveryStore, type RecoveryMeeting } from "../../src/recording/transcript/RecoveryStore";
import { answerRequest, type PageCopiesDeps } from "../../src/settings/privacy/pageCopies";

const copy = (id: string, extra: Partial<RecoveryMeeting> = {}): RecoveryMeeting => ({
  meetingId: id,
  title: id,
  startTime: 1,
  lastUpdated: 1,
  transcriptCount: 0,
  savedToSQLite: true,
  ...extra,
});

function storage(entries: Record<string, string>) {
  const map = new Map(Object.entries(entries));
  return {
    get length() {
      return map.size;
    },
    key: (i: number) => [...map.keys()][i] ?? null,
    getItem: (k: string) => map.get(k) ?? null,
    removeItem: (k: string) => void map.delete(k),
    keys: () => [...map.keys()],
  };
}

async function withCopies() {
  const factory = new IDBFactory();
  const store = new RecoveryStore(() => factory);
  await store.saveMeetingMetadata(copy("rec-anna", { title: "Call with Anna Berg", folderPath: "/r/Call with Anna Berg" }));
  await store.saveTranscript("rec-anna", { text: "Anna Berg opened the budget.", sequence_id: 0 });
  await store.saveMeetingMetadata(copy("rec-other", { title: "Planning", savedToSQLite: false }));
  await store.saveTranscript("rec-other", { text: "Budget first.", sequence_id: 0 });
  return { factory, store };
}

describe("answerRequest", () => {
  it("reports every copy and stored value, drops what the back end names, and answers done", async () => {
    const { store } = await withCopies();
    const local = storage({ "brisel.speaker-guess-declined.meeting-1": "Anna Berg", theme: "dark" });
    const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
      if (cmd !== "page_copies_report") return null;
      const copies = args!.copies as { id: string; folder: string; text: string }[];
      expect(copies.map((c) => c.id).sort()).toEqual(["rec-anna", "rec-other"]);
      expect(copies.find((c) => c.id === "rec-anna")!.text).toContain("Anna Berg opened the budget.");
      // What a question asked again without the name goes by: saved copies, values that hold names.
      expect(copies.map((c) => [c.id, (c as { saved?: boolean }).saved])).toEqual(
        expect.arrayContaining([
          ["rec-anna", true],
          ["rec-other", false],
        ]),
      );
      expect(args!.values).toEqual([
        { key: "brisel.speaker-guess-declined.meeting-1", value: "Anna Berg", mayName: true },
        { key: "theme", value: "dark", mayName: false },
      ]);
      return { copies: ["rec-anna"], keys: ["brisel.speaker-guess-declined.meeting-1"], all: false };
    }) as unknown as PageCopiesDeps["invoke"];
    await answerRequest({ invoke, store, storages: [local], saveUnsaved: async () => 0 }, { request: "q1", action: "forget" });
    expect((await store.everyCopy()).map((c) => c.meeting.meetingId)).toEqual(["rec-other"]);
    expect((await store.everyCopy())[0].lines.map((l) => l.text)).toEqual(["Budget first."]);
    expect(local.keys()).toEqual(["theme"]);
    expect(invoke).toHaveBeenLastCalledWith("page_copies_done", { request: "q1", dropped: true });
  });

  it("drops only the copies it reported, so a recording started while the answer was late keeps its copy", async () => {
    const { store } = await withCopies();
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd !== "page_copies_report") return null;
      // Delete-everything names every copy reported; a take starts before the page drops them.
      await store.saveMeetingMetadata(copy("rec-live", { savedToSQLite: false }));
      return { copies: ["rec-anna", "rec-other"], keys: [], all: true };
    }) as unknown as PageCopiesDeps["invoke"];
    await answerRequest({ invoke, store, storages: [], saveUnsaved: async () => 0 }, { request: "q2", action: "forget" });
    expect((await store.everyCopy()).map((c) => c.meeting.meetingId)).toEqual(["rec-live"]);
    expect(invoke).toHaveBeenLastCalledWith("page_copies_done", { request: "q2", dropped: true });
  });

  it("answers that nothing was dropped when its copies cannot be read or the report fails", async () => {
    // The web view's storage cannot be opened: its copies are still on disk, and none was dropped.
    const store = new RecoveryStore(() => ({ open: () => { throw new Error("the web view's storage is damaged"); } }) as unknown as IDBFactory);
    const reporting = vi.fn(async (cmd: string) => (cmd === "page_copies_report" ? { copies: [], keys: [] } : null)) as unknown as PageCopiesDeps["invoke"];
    await answerRequest({ invoke: reporting, store, storages: [], saveUnsaved: async () => 0 }, { request: "q5", action: "forget" });
    expect(reporting).toHaveBeenLastCalledWith("page_copies_done", { request: "q5", dropped: false });

    const failing = vi.fn(async (cmd: string) => {
      if (cmd === "page_copies_report") throw "No such request";
      return null;
    }) as unknown as PageCopiesDeps["invoke"];
    await answerRequest({ invoke: failing, store, storages: [], saveUnsaved: async () => 0 }, { request: "q3", action: "forget" });
    expect(failing).toHaveBeenLastCalledWith("page_copies_done", { request: "q3", dropped: false });
  });

  it("keeps the database as it is while an unsaved copy is in it, and answers how many could not be saved", async () => {
    const { store } = await withCopies();
    await store.saveMeetingMetadata(copy("rec-unsaved", { savedToSQLite: false }));
    const drop = vi.spyOn(store, "dropAll");
    await store.rewriteLeft();
    expect(drop).not.toHaveBeenCalled();

    const invoke = vi.fn(async () => null) as unknown as PageCopiesDeps["invoke"];
    await answerRequest({ invoke, store, storages: [], saveUnsaved: async () => 1 }, { request: "q4", action: "save" });
    expect(invoke).toHaveBeenCalledWith("page_copies_saved", { request: "q4", unsaved: 1 });
  });
});
