// The page-side recovery copy: every live line of a recording, kept in the web view's own indexed
// database so that a meeting whose save failed (or whose window died) can be saved at the next
// start. Nothing here ever reaches the user: reads answer null, an empty list or 0 when the
// database fails, writes only warn. Only `deleteMeeting` passes its failure on, because its caller
// must know whether the copy is gone.

export const DB_NAME = "BriselRecoveryDB";
export const DB_VERSION = 1;
const MEETINGS = "meetings";
const TRANSCRIPTS = "transcripts";
const DAY_MS = 86_400_000;
const HOUR_MS = 3_600_000;

export interface RecoveryMeeting {
  meetingId: string;
  title: string;
  startTime: number;
  lastUpdated: number;
  transcriptCount: number;
  savedToSQLite: boolean;
  folderPath?: string;
  /** The recording's identity, from its stop: a discard of the copy names its recording by it. */
  recordingId?: string;
  /**
   * When a recovery of this copy last failed and the user was told. Only such an unsaved copy may
   * be pruned for age: before that, it may be the only copy of a meeting's lines.
   */
  recoveryFailedAt?: number;
}

/** A "transcript-update" payload as received; every field is kept. */
export type TranscriptPayload = Record<string, unknown> & { sequence_id?: number };

export interface StoredTranscript extends TranscriptPayload {
  id: number;
  meetingId: string;
  storedAt: number;
}

const request = <T>(r: IDBRequest<T>): Promise<T> =>
  new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });

const finished = (tx: IDBTransaction): Promise<void> =>
  new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error("transaction aborted"));
  });

export class RecoveryStore {
  private opening: Promise<IDBDatabase> | undefined;

  constructor(
    private readonly factory: () => IDBFactory = () => globalThis.indexedDB,
    private readonly now: () => number = Date.now,
  ) {}

  /** Opens the database once; callers that arrive while it opens share that opening. */
  init(): Promise<IDBDatabase> {
    this.opening ??= this.open().catch((e) => {
      // A later call may succeed (for example once storage is available again).
      this.opening = undefined;
      throw e;
    });
    return this.opening;
  }

  private open(): Promise<IDBDatabase> {
    return new Promise((resolve, reject) => {
      const r = this.factory().open(DB_NAME, DB_VERSION);
      r.onupgradeneeded = () => {
        const db = r.result;
        if (!db.objectStoreNames.contains(MEETINGS)) {
          const meetings = db.createObjectStore(MEETINGS, { keyPath: "meetingId" });
          meetings.createIndex("lastUpdated", "lastUpdated", { unique: false });
          meetings.createIndex("savedToSQLite", "savedToSQLite", { unique: false });
        }
        if (!db.objectStoreNames.contains(TRANSCRIPTS)) {
          const transcripts = db.createObjectStore(TRANSCRIPTS, { keyPath: "id", autoIncrement: true });
          transcripts.createIndex("meetingId", "meetingId", { unique: false });
          transcripts.createIndex("storedAt", "storedAt", { unique: false });
        }
      };
      r.onsuccess = () => {
        // Another tab upgrading the database must not be blocked by this connection.
        r.result.onversionchange = () => {
          r.result.close();
          this.opening = undefined;
        };
        resolve(r.result);
      };
      r.onerror = () => reject(r.error);
      r.onblocked = () => reject(new Error("the recovery database is blocked by another connection"));
    });
  }

  async saveMeetingMetadata(record: RecoveryMeeting): Promise<void> {
    await this.write("meeting record not saved", async (db) => {
      const tx = db.transaction(MEETINGS, "readwrite");
      tx.objectStore(MEETINGS).put(record);
      await finished(tx);
    });
  }

  async getMeetingMetadata(meetingId: string): Promise<RecoveryMeeting | null> {
    return this.read(null, async (db) => {
      const found = await request(db.transaction(MEETINGS).objectStore(MEETINGS).get(meetingId));
      return (found as RecoveryMeeting | undefined) ?? null;
    });
  }

  /** The unsaved copies, newest first. */
  async getAllMeetings(): Promise<RecoveryMeeting[]> {
    return this.read([], async (db) => {
      // Booleans are not valid index keys, so the "savedToSQLite" index holds nothing to query.
      const all = (await request(db.transaction(MEETINGS).objectStore(MEETINGS).getAll())) as RecoveryMeeting[];
      return all.filter((m) => m.savedToSQLite === false).sort((a, b) => b.lastUpdated - a.lastUpdated);
    });
  }

  async markMeetingSaved(meetingId: string): Promise<void> {
    await this.update(meetingId, "meeting not marked saved", (m) => ({ ...m, savedToSQLite: true, lastUpdated: this.now() }));
  }

  /** Marks saved every unsaved copy of the meeting folder `folder` (a take whose meeting a held stop saved). */
  async markSavedByFolder(folder: string): Promise<void> {
    for (const copy of await this.getAllMeetings()) {
      if (copy.folderPath === folder) await this.markMeetingSaved(copy.meetingId);
    }
  }

  /** Notes that a recovery of this copy failed and the user was told. */
  async markRecoveryFailed(meetingId: string): Promise<void> {
    await this.update(meetingId, "failed recovery not noted", (m) => ({ ...m, recoveryFailedAt: this.now() }));
  }

  /** Sets the meeting folder of a copy, and the recording's identity when its stop gave one. */
  async setFolderPath(meetingId: string, folderPath: string, recordingId?: string): Promise<void> {
    await this.update(meetingId, "folder not noted", (m) => ({ ...m, folderPath, ...(recordingId ? { recordingId } : {}) }));
  }

  /** Removes a copy and all its lines in one transaction; a failure is passed on. */
  async deleteMeeting(meetingId: string): Promise<void> {
    const db = await this.init();
    const tx = db.transaction([MEETINGS, TRANSCRIPTS], "readwrite");
    this.deleteInside(tx, meetingId);
    await finished(tx);
  }

  /** Adds one line to a copy and counts it, in one transaction. */
  async saveTranscript(meetingId: string, payload: TranscriptPayload): Promise<void> {
    await this.write("line not saved", async (db) => {
      const now = this.now();
      const tx = db.transaction([MEETINGS, TRANSCRIPTS], "readwrite");
      // `id` is the store's own key: a payload's field of that name must not overwrite a line.
      const { id: _ignored, ...fields } = payload;
      tx.objectStore(TRANSCRIPTS).add({ ...fields, meetingId, storedAt: now });
      const meetings = tx.objectStore(MEETINGS);
      const r = meetings.get(meetingId);
      r.onsuccess = () => {
        const m = r.result as RecoveryMeeting | undefined;
        if (m) meetings.put({ ...m, transcriptCount: (m.transcriptCount ?? 0) + 1, lastUpdated: now });
      };
      await finished(tx);
    });
  }

  /** A copy's lines in the order of their sequence ids (lines without one last, as stored). */
  async getTranscripts(meetingId: string): Promise<StoredTranscript[]> {
    return this.read([], async (db) => {
      const index = db.transaction(TRANSCRIPTS).objectStore(TRANSCRIPTS).index("meetingId");
      const lines = (await request(index.getAll(meetingId))) as StoredTranscript[];
      const seq = (l: StoredTranscript) => (typeof l.sequence_id === "number" ? l.sequence_id : Number.POSITIVE_INFINITY);
      return lines.sort((a, b) => seq(a) - seq(b) || a.id - b.id);
    });
  }

  /**
   * Removes the copies last updated more than `days` ago, with their lines; answers the count.
   * Saved copies go; an unsaved copy goes only once a recovery of it failed and the user was told,
   * so age alone never removes the only copy of a meeting's lines.
   */
  async deleteOldMeetings(days: number): Promise<number> {
    const cutoff = this.now() - days * DAY_MS;
    return this.deleteWhere((m) => m.lastUpdated < cutoff && (m.savedToSQLite || m.recoveryFailedAt !== undefined));
  }

  /** Removes the saved copies last updated more than `hours` ago, with their lines; answers the count. */
  async deleteSavedMeetings(hours: number): Promise<number> {
    const cutoff = this.now() - hours * HOUR_MS;
    return this.deleteWhere((m) => m.savedToSQLite && m.lastUpdated < cutoff);
  }

  private async deleteWhere(doomed: (m: RecoveryMeeting) => boolean): Promise<number> {
    return this.read(0, async (db) => {
      const tx = db.transaction([MEETINGS, TRANSCRIPTS], "readwrite");
      let count = 0;
      // Read and delete in one transaction, from the request's own callback, so nothing lands between.
      const r = tx.objectStore(MEETINGS).getAll();
      r.onsuccess = () => {
        for (const m of (r.result as RecoveryMeeting[]).filter(doomed)) {
          this.deleteInside(tx, m.meetingId);
          count++;
        }
      };
      await finished(tx);
      return count;
    });
  }

  /**
   * Every copy, saved or not, with its lines. A failed read is passed on: what reads every copy
   * to drop some must not take a read that failed for a store that holds none.
   */
  async everyCopy(): Promise<{ meeting: RecoveryMeeting; lines: StoredTranscript[] }[]> {
    const db = await this.init();
    const tx = db.transaction([MEETINGS, TRANSCRIPTS]);
    const meetings = (await request(tx.objectStore(MEETINGS).getAll())) as RecoveryMeeting[];
    const lines = (await request(tx.objectStore(TRANSCRIPTS).getAll())) as StoredTranscript[];
    return meetings.map((meeting) => ({ meeting, lines: lines.filter((l) => l.meetingId === meeting.meetingId) }));
  }

  /**
   * Removes the whole database, so that the web view's files keep nothing of what it held, and
   * makes it anew, empty (a page that opens it finds its stores). A failure is passed on.
   */
  async dropAll(): Promise<void> {
    await this.deleteDatabase();
    await this.init();
  }

  private async deleteDatabase(): Promise<void> {
    await this.close();
    await new Promise<void>((resolve, reject) => {
      const r = this.factory().deleteDatabase(DB_NAME);
      r.onsuccess = () => resolve();
      r.onerror = () => reject(r.error);
      // Another connection (another view of the page) still has it open: the deletion goes ahead
      // once that one closes, as its own version-change handler makes it do.
      r.onblocked = () => console.warn("[recovery] the database's deletion waits for another connection to close");
    });
  }

  /**
   * Writes the copies that are left into a database made anew, so that the web view's files keep
   * nothing of the copies removed before (a deleted record's bytes stay in the old file). Only when
   * every copy left is saved: an unsaved copy may be the only one of a meeting's lines, and is
   * never put at risk for this.
   */
  async rewriteLeft(): Promise<void> {
    const left = await this.everyCopy();
    if (left.some((c) => !c.meeting.savedToSQLite)) return;
    await this.dropAll();
    if (left.length === 0) return;
    const db = await this.init();
    const tx = db.transaction([MEETINGS, TRANSCRIPTS], "readwrite");
    for (const { meeting, lines } of left) {
      tx.objectStore(MEETINGS).put(meeting);
      for (const line of lines) tx.objectStore(TRANSCRIPTS).put(line);
    }
    await finished(tx);
  }

  private async close(): Promise<void> {
    const opening = this.opening;
    this.opening = undefined;
    if (!opening) return;
    try {
      (await opening).close();
    } catch {
      // It never opened: nothing to close.
    }
  }

  private deleteInside(tx: IDBTransaction, meetingId: string): void {
    tx.objectStore(MEETINGS).delete(meetingId);
    const lines = tx.objectStore(TRANSCRIPTS).index("meetingId");
    const cursor = lines.openKeyCursor(IDBKeyRange.only(meetingId));
    cursor.onsuccess = () => {
      const c = cursor.result;
      if (!c) return;
      tx.objectStore(TRANSCRIPTS).delete(c.primaryKey);
      c.continue();
    };
  }

  private async update(meetingId: string, what: string, change: (m: RecoveryMeeting) => RecoveryMeeting): Promise<void> {
    await this.write(what, async (db) => {
      const tx = db.transaction(MEETINGS, "readwrite");
      const meetings = tx.objectStore(MEETINGS);
      const r = meetings.get(meetingId);
      r.onsuccess = () => {
        const m = r.result as RecoveryMeeting | undefined;
        if (m) meetings.put(change(m));
      };
      await finished(tx);
    });
  }

  private async read<T>(fallback: T, body: (db: IDBDatabase) => Promise<T>): Promise<T> {
    try {
      return await body(await this.init());
    } catch (e) {
      console.warn("[recovery] read failed:", e);
      return fallback;
    }
  }

  private async write(what: string, body: (db: IDBDatabase) => Promise<void>): Promise<void> {
    try {
      await body(await this.init());
    } catch (e) {
      console.warn(`[recovery] ${what}:`, e);
    }
  }
}

export const recoveryStore = new RecoveryStore();
