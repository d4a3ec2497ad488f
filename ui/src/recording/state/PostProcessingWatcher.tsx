// Finishes the stops no stop control of this page is finishing. The back end holds every stop from
// its start until the pages let it go (recording_session_held_stop): a stop made outside the pages
// (the tray, the meeting detector), one whose page ended before it saved the meeting (a killed web
// process, a reload), and one whose save the full disk refused. The watcher looks when the page
// loads, when it becomes visible, when a stop ends and every few seconds, and hands a held stop
// to the page-wide stop handler, which saves it from the back end's record; while the back end's
// part of a stop still runs, the page shows it finishing (the recording state says so).
import { useEffect, useRef } from "react";
import { invoke, listen } from "../../lib/ipc";
import type { HeldStop } from "../transcript/stopAndSave";
import { stopHandlerRunning, useRecordingStop } from "../transcript/useRecordingStop";
import { useRecordingState } from "./RecordingStateProvider";
import { isStopping } from "./stateRules";
import { stopControlBusy } from "./useRecordingControls";

/** How often the watcher looks for a held stop: how soon a meeting is saved once the disk has room. */
export const HELD_STOP_LOOK_MS = 5_000;

async function callStopHandler(save: boolean, held?: HeldStop): Promise<void> {
  const handler = window.handleRecordingStop;
  if (typeof handler !== "function") {
    console.error("[RecordingPostProcessing] window.handleRecordingStop is not registered; cannot finish the stop");
    return;
  }
  try {
    await (held ? handler(save, held) : handler(save));
  } catch (e) {
    console.error("[RecordingPostProcessing] the stop handler failed:", e);
  }
}

/** A stop of this page's own is under way: Done, a discard, or a save the handler is making. */
function ownStopUnderWay(): boolean {
  return stopControlBusy() || stopHandlerRunning();
}

/** What the look found: nothing held, a stop under way in the back end, or one it handed over. */
export type HeldLook = "none" | "under_way" | "finished";

let looking: Promise<HeldLook> | null = null;

async function lookOnce(): Promise<HeldLook> {
  if (ownStopUnderWay()) return "under_way";
  const pending = await invoke<boolean>("recording_session_peek_pending_stop").catch((e) => {
    console.error("[RecordingPostProcessing] Failed to read the pending stop:", e);
    return null;
  });
  if (pending === null) return "under_way";
  if (pending !== true) return "none";
  const held = await invoke<HeldStop | null>("recording_session_held_stop").catch((e) => {
    console.error("[RecordingPostProcessing] Failed to read the held stop:", e);
    return null;
  });
  if (!held || typeof held.stop_id !== "string") return "none";
  if (held.stopping) return "under_way";
  // Another look or a stop of this page's may have begun while the back end answered.
  if (ownStopUnderWay()) return "under_way";
  await callStopHandler(true, held);
  return "finished";
}

/**
 * Finishes the oldest stop the back end holds for the pages, unless a stop of this page's is under
 * way; one look at a time for the window (a call meanwhile shares it).
 */
export function finishHeldStop(): Promise<HeldLook> {
  looking ??= lookOnce().finally(() => {
    looking = null;
  });
  return looking;
}

/**
 * Finishes every stop held now, oldest first (before a removal looks at the meetings). Stops after
 * a look that finished nothing: a refused save stays held for a later look.
 */
export async function finishHeldStops(limit = 8): Promise<void> {
  for (let i = 0; i < limit; i++) {
    const before = await invoke<HeldStop | null>("recording_session_held_stop").catch(() => null);
    if (!before || before.stopping) return;
    await finishHeldStop();
    const after = await invoke<HeldStop | null>("recording_session_held_stop").catch(() => null);
    if (after?.stop_id === before.stop_id) return;
  }
}

export function PostProcessingWatcher() {
  useRecordingStop();
  const { status, setStatus } = useRecordingState();
  const latest = useRef({ status, setStatus });
  latest.current = { status, setStatus };

  useEffect(() => {
    let disposed = false;
    const unlistens: (() => void)[] = [];
    const keep = (u: () => void) => (disposed ? u() : unlistens.push(u));
    const look = () =>
      void finishHeldStop().then((found) => {
        // A page that showed a stop nobody holds any more (let go elsewhere) would wait for good.
        const now = latest.current;
        if (!disposed && found === "none" && isStopping(now) && !ownStopUnderWay()) now.setStatus("idle");
      });
    listen<boolean>("recording-stop-complete", (e) => {
      void (async () => {
        // The page saw this stop's events itself; the stopped-info record is stale.
        await invoke("recording_session_take_stopped_info").catch(() => undefined);
        await callStopHandler(e.payload === true);
      })();
    }).then(keep, (e) => console.error("[RecordingPostProcessing] Failed to set up event listener:", e));
    // The back end's part of a stop is done: its page, if it is gone, is this one.
    listen("recording-stopped", look).then(keep, (e) => console.error("[RecordingPostProcessing] Failed to set up event listener:", e));

    look();
    const timer = setInterval(look, HELD_STOP_LOOK_MS);
    const onVisibility = () => {
      if (document.visibilityState === "visible") look();
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      disposed = true;
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisibility);
      for (const u of unlistens.splice(0)) u();
    };
  }, []);

  return null;
}
