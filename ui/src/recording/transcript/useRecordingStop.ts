// The page-wide stop handler: after `stop_recording` has returned, waits for the transcription,
// saves the meeting and opens the processing page. Every mounted instance registers itself on the
// window; a call goes to the instance mounted last, and calls made while one runs join it.
import { useEffect, useRef } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { meetingNotSavedText } from "../../home/processingText";
import { Analytics } from "../../analytics/Analytics";
import { invoke, listen } from "../../lib/ipc";
import { abandonHeldTake } from "../extras/heldTake";
import { extrasStore } from "../extras/extrasStore";
import { useRecordingState } from "../state/RecordingStateProvider";
import { rememberSavedFolder } from "../state/sessionKeys";
import { useSidebar } from "../state/SidebarProvider";
import { recoveryStore } from "./RecoveryStore";
import { StopAndSave, copyStoppedPayload, type HeldStop, type RecordingStopped, type StopDeps } from "./stopAndSave";
import { summaryLanguageStore } from "./summaryLanguageStore";
import { useTranscripts } from "./TranscriptProvider";

declare global {
  interface Window {
    handleRecordingStop?: (save?: boolean, held?: HeldStop) => Promise<void>;
  }
}

type Handler = (save: boolean, held?: HeldStop) => Promise<unknown>;

const NOT_SAVED_TOAST = "meeting-not-saved";

// The mounted instances, last mounted last; the window's function calls the last one.
const handlers: { current: Handler }[] = [];
let running: Promise<void> | undefined;
// The copy of the latest "recording-stopped" payload; a stop waits for it when one is under way.
let stoppedCopy: Promise<void> = Promise.resolve();
// The stops whose refused save this page told the user of, whichever instance saved them.
const toldNotSaved = new Set<string>();

/** Whether a stop handler runs now (a save of this page's, or of a stop the back end holds). */
export function stopHandlerRunning(): boolean {
  return running !== undefined;
}

function windowHandler(save = true, held?: HeldStop): Promise<void> {
  const top = handlers.at(-1);
  if (!top) return Promise.resolve();
  running ??= top
    .current(save, held)
    .then(
      () => undefined,
      (e) => console.error("[recording] stop handler failed:", e),
    )
    .finally(() => {
      running = undefined;
    });
  return running;
}

/**
 * Registers one instance's handler as the window's stop handler, above the earlier ones; answers
 * the function that removes it again (the one below then takes the calls).
 */
export function registerStopHandler(handler: Handler): () => void {
  const entry = { current: handler };
  handlers.push(entry);
  window.handleRecordingStop = windowHandler;
  return () => {
    const at = handlers.indexOf(entry);
    if (at >= 0) handlers.splice(at, 1);
    if (handlers.length === 0 && window.handleRecordingStop === windowHandler) delete window.handleRecordingStop;
  };
}

export interface RecordingStopOptions {
  /** Called when a stop ends without a live recording: the page's own recording flag is cleared. */
  onRecordingFlagCleared?: () => void;
}

export function useRecordingStop(options: RecordingStopOptions = {}): void {
  const recording = useRecordingState();
  const transcripts = useTranscripts();
  const sidebar = useSidebar();
  const navigate = useNavigate();

  // The latest values of the page, read when a stop runs rather than when it was registered.
  const latest = useRef({ recording, transcripts, sidebar, navigate, options });
  latest.current = { recording, transcripts, sidebar, navigate, options };

  useEffect(() => {
    const deps: StopDeps = {
      invoke,
      session: window.sessionStorage,
      stoppedCopied: () => stoppedCopy,
      flush: () => latest.current.transcripts.flushBuffer(),
      title: () => latest.current.transcripts.meetingTitle,
      clearTranscripts: () => latest.current.transcripts.clearTranscripts(),
      markMeetingAsSaved: () => latest.current.transcripts.markMeetingAsSaved(),
      setStatus: (s, m) => latest.current.recording.setStatus(s, m),
      extras: extrasStore,
      abandonHeldTake: () => abandonHeldTake({ invoke, session: window.sessionStorage, extras: extrasStore }),
      summary: summaryLanguageStore,
      sidebar: {
        setMeetingActive: (a) => latest.current.sidebar.setIsMeetingActive(a),
        refetchMeetings: () => latest.current.sidebar.refetchMeetings(),
        setCurrentMeeting: (m) => latest.current.sidebar.setCurrentMeeting(m),
      },
      clearRecordingFlag: () => latest.current.options.onRecordingFlagCleared?.(),
      navigate: (path) => latest.current.navigate(path),
      tellNotSaved: (reason, waitsFor) => {
        const { title, description } = meetingNotSavedText(reason, waitsFor);
        toast.error(title, { id: NOT_SAVED_TOAST, description, duration: Infinity });
      },
      dismissNotSaved: () => void toast.dismiss(NOT_SAVED_TOAST),
      takeStarting: () => latest.current.recording.status === "starting",
      markCopiesSaved: async (folder) => {
        rememberSavedFolder(window.sessionStorage, folder);
        await recoveryStore.markSavedByFolder(folder);
      },
      toldNotSaved,
      reportMeetingCompleted: (meetingId, lines) => Analytics.reportMeetingCompleted(meetingId, [...lines]),
      sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
      now: Date.now,
      visible: () => document.visibilityState !== "hidden",
    };
    const stopper = new StopAndSave(deps);
    const unregister = registerStopHandler((save, held) => stopper.stop(save, held));

    let active = true;
    let unlisten: (() => void) | undefined;
    listen<RecordingStopped>("recording-stopped", (e) => {
      stoppedCopy = Promise.resolve().then(() => copyStoppedPayload(e.payload, window.sessionStorage));
    }).then(
      (remove) => (active ? (unlisten = remove) : remove()),
      (e) => console.error("[recording] recording-stopped listener:", e),
    );

    return () => {
      active = false;
      unlisten?.();
      unregister();
    };
  }, []);
}
