// Finishes stops started outside the pages (the tray, the meeting detector). Such a stop made while
// the window was hidden waits in the back end until the page is visible again.
import { useEffect } from "react";
import { invoke, listen } from "../../lib/ipc";
import { useRecordingStop } from "../transcript/useRecordingStop";
import { clearLastRecording, storeLastRecording } from "./sessionKeys";

async function callStopHandler(save: boolean): Promise<void> {
  const handler = window.handleRecordingStop;
  if (typeof handler !== "function") {
    console.error("[RecordingPostProcessing] window.handleRecordingStop is not registered; cannot finish the stop");
    return;
  }
  try {
    await handler(save);
  } catch (e) {
    console.error("[RecordingPostProcessing] the stop handler failed:", e);
  }
}

/** Takes a stop the back end holds for the pages and finishes it; answers whether there was one. */
export async function finishPendingStop(): Promise<boolean> {
  let pending: unknown;
  try {
    pending = await invoke<boolean>("recording_session_take_pending_stop");
  } catch (e) {
    console.error("[RecordingPostProcessing] Failed to read the pending stop:", e);
    return false;
  }
  if (pending !== true) return false;
  let info: unknown = null;
  try {
    info = await invoke<unknown>("recording_session_take_stopped_info");
  } catch (e) {
    console.error("[RecordingPostProcessing] Failed to read the stopped recording:", e);
  }
  // Only this stop's values may stand in the keys, also for fields its record leaves out.
  clearLastRecording(window.sessionStorage);
  storeLastRecording(window.sessionStorage, info);
  await callStopHandler(true);
  return true;
}

export function PostProcessingWatcher() {
  useRecordingStop();

  useEffect(() => {
    let disposed = false;
    let unlisten: (() => void) | undefined;
    listen<boolean>("recording-stop-complete", (e) => {
      void (async () => {
        // The page saw this stop's events itself; the records the back end kept for it are stale.
        await invoke("recording_session_take_pending_stop").catch(() => undefined);
        await invoke("recording_session_take_stopped_info").catch(() => undefined);
        await callStopHandler(e.payload === true);
      })();
    }).then(
      (u) => (disposed ? u() : (unlisten = u)),
      (e) => console.error("[RecordingPostProcessing] Failed to set up event listener:", e),
    );

    void finishPendingStop();
    const onVisibility = () => {
      if (document.visibilityState === "visible") void finishPendingStop();
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      disposed = true;
      document.removeEventListener("visibilitychange", onVisibility);
      unlisten?.();
    };
  }, []);

  return null;
}
