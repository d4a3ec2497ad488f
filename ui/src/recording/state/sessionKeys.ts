// Session-storage keys through which the recording pages hand a take over to each other.

/** Filled from a take's "recording-stopped" payload; kept until that take's meeting is saved. */
export const LAST_RECORDING_KEYS = [
  "last_recording_folder_path",
  "last_recording_meeting_name",
  "last_recording_platform",
  "last_recording_started_at",
  "last_recording_ended_at",
  "last_recording_save_error",
  "last_recording_stop_id",
  "last_recording_recording_id",
] as const;

export const LAST_RECORDING_FOLDER_KEY = "last_recording_folder_path";

/** The running take's page-side recovery copy. */
export const RECOVERY_MEETING_KEY = "indexeddb_current_meeting_id";

/** Left by the sidebar's Record on another route: the home page starts recording when it mounts. */
export const AUTO_START_KEY = "autoStartRecording";

/** The "recording-stopped" fields, in the order of LAST_RECORDING_KEYS. */
export const STOPPED_FIELDS = ["folder_path", "meeting_name", "platform", "started_at", "ended_at", "save_error", "stop_id", "recording_id"] as const;

/** The number of the take's stop, by which the page lets the back end's hold of it go. */
export const LAST_STOP_KEY = "last_recording_stop_id";

/** Why a saved meeting's audio could not be finished at its stop, for the pages that open it next. */
export const audioSaveErrorKey = (meetingId: string) => `audio_save_error:${meetingId}`;

/**
 * Forgets every value of an earlier take. Runs before each stop, so that whatever a later step reads
 * from these keys (above all the folder a discard deletes) can only have come from this take.
 */
export function clearLastRecording(session: Pick<Storage, "removeItem">): void {
  for (const key of LAST_RECORDING_KEYS) session.removeItem(key);
}

/** Stores the non-empty text fields of a stopped-recording record under the keys above. */
export function storeLastRecording(session: Pick<Storage, "setItem">, info: unknown): void {
  if (!info || typeof info !== "object") return;
  const record = info as Record<string, unknown>;
  STOPPED_FIELDS.forEach((field, i) => {
    const value = record[field];
    if (typeof value === "string" && value !== "") session.setItem(LAST_RECORDING_KEYS[i], value);
  });
}

/**
 * The meeting folders whose take was saved as a meeting in this window's session. A full disk can
 * keep the page from marking a take's recovery copy saved; the recovery then leaves the copies of
 * these folders alone (and marks them saved once it can), rather than saving the take again.
 */
export const SAVED_FOLDERS_KEY = "recording_saved_folders";

export function savedFolders(session: Pick<Storage, "getItem">): Set<string> {
  try {
    const list: unknown = JSON.parse(session.getItem(SAVED_FOLDERS_KEY) ?? "[]");
    return new Set(Array.isArray(list) ? list.filter((f): f is string => typeof f === "string") : []);
  } catch {
    return new Set();
  }
}

export function rememberSavedFolder(session: Pick<Storage, "getItem" | "setItem">, folder: string): void {
  const folders = savedFolders(session);
  if (folders.has(folder)) return;
  folders.add(folder);
  try {
    session.setItem(SAVED_FOLDERS_KEY, JSON.stringify([...folders]));
  } catch (e) {
    console.warn("[recording] the saved folder was not noted for this session:", e);
  }
}
