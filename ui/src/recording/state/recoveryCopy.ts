// Dropping a discarded take's page-side recovery copy, so that start-up recovery never saves a
// recording the user threw away. The copy lives in the web view's database "BriselRecoveryDB":
// "meetings" keyed by meetingId, "transcripts" with a "meetingId" index.

const DB_NAME = "BriselRecoveryDB";

function openExisting(factory: IDBFactory): Promise<IDBDatabase | null> {
  return new Promise((resolve, reject) => {
    // No version: the copy's own store decides the schema. A missing database must not be created
    // here (an empty version 1 would keep the recovery store from ever adding its tables).
    const request = factory.open(DB_NAME);
    let created = false;
    request.onupgradeneeded = () => {
      created = true;
      request.transaction?.abort();
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = (e) => {
      if (created) {
        e.preventDefault();
        resolve(null);
      } else reject(request.error);
    };
    request.onblocked = () => reject(new Error("the recovery copy is blocked by another connection"));
  });
}

/** Removes the recovery record `meetingId` and all its lines in one transaction. */
export async function dropRecoveryCopy(meetingId: string, factory: IDBFactory = indexedDB): Promise<void> {
  const db = await openExisting(factory);
  if (!db) return;
  try {
    const names = Array.from(db.objectStoreNames);
    if (!names.includes("meetings")) return;
    const stores = names.includes("transcripts") ? ["meetings", "transcripts"] : ["meetings"];
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction(stores, "readwrite");
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error ?? new Error("the recovery copy was not dropped"));
      tx.objectStore("meetings").delete(meetingId);
      if (stores.length === 2) {
        const lines = tx.objectStore("transcripts").index("meetingId").openCursor(IDBKeyRange.only(meetingId));
        lines.onsuccess = () => {
          const cursor = lines.result;
          if (!cursor) return;
          cursor.delete();
          cursor.continue();
        };
      }
    });
  } finally {
    db.close();
  }
}
