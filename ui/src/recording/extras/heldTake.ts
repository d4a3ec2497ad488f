// Dropping a take whose audio the back end held for consent that never came: the held audio, the
// page-side writes waiting for consent and the take's folder all go, so nothing of it is kept.
import type { RecordingExtrasStore } from "./extrasStore";

export interface HeldTakeDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  session: Pick<Storage, "getItem" | "removeItem">;
  extras: Pick<RecordingExtrasStore, "reset">;
}

export async function abandonHeldTake({ invoke, session, extras }: HeldTakeDeps): Promise<void> {
  await invoke("recording_discard_held").catch((e) => console.error("[recording] held audio not discarded:", e));
  // The folder value is this take's: it is cleared when a take starts and written by its stop.
  const folder = session.getItem("last_recording_folder_path");
  const recordingId = session.getItem("last_recording_recording_id");
  session.removeItem("last_recording_folder_path");
  session.removeItem("indexeddb_current_meeting_id");
  extras.reset();
  if (folder) {
    await invoke("api_discard_recording_folder", { folderPath: folder, recordingId }).catch((e) =>
      console.error("[recording] folder of the discarded take not removed:", e),
    );
  }
}
