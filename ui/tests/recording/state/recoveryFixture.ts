// A small recovery copy in (fake) IndexedDB, shaped as the page-side recovery store keeps it.
const DB = "BriselRecoveryDB";

function open(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const r = indexedDB.open(DB, 1);
    r.onupgradeneeded = () => {
      const db = r.result;
      if (!db.objectStoreNames.contains("meetings")) db.createObjectStore("meetings", { keyPath: "meetingId" });
      if (!db.objectStoreNames.contains("transcripts")) {
        db.createObjectStore("transcripts", { keyPath: "id", autoIncrement: true }).createIndex("meetingId", "meetingId");
      }
    };
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
  });
}

export async function putRecoveryCopy(meetingId: string, lines: number): Promise<void> {
  const db = await open();
  const tx = db.transaction(["meetings", "transcripts"], "readwrite");
  tx.objectStore("meetings").put({ meetingId, title: meetingId, savedToSQLite: false });
  for (let i = 1; i <= lines; i++) tx.objectStore("transcripts").add({ meetingId, sequence_id: i, text: `line ${i}` });
  await done(tx);
  db.close();
}

export async function recoveryMeetingIds(): Promise<{ meetings: string[]; lines: string[] }> {
  const db = await open();
  const tx = db.transaction(["meetings", "transcripts"], "readonly");
  const all = <T>(store: string) =>
    new Promise<T[]>((resolve) => {
      const r = tx.objectStore(store).getAll();
      r.onsuccess = () => resolve(r.result as T[]);
    });
  const meetings = (await all<{ meetingId: string }>("meetings")).map((m) => m.meetingId);
  const lines = (await all<{ meetingId: string }>("transcripts")).map((l) => l.meetingId);
  db.close();
  return { meetings, lines };
}
