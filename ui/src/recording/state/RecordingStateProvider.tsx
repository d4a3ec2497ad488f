// The pages' one picture of the recording: built from the back end's events and, while a recording
// runs, from polling the back end, so that a reloaded window shows a running recording at once.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { consentService } from "../../consent/consentService";
import { extrasStore } from "../extras/extrasStore";
import {
  MODELS_ROUTE,
  showFallingBehind,
  showMicBack,
  showMicLost,
  showMicRecoveryExhausted,
  showMicSwapFailed,
  showMicSwitched,
  showMicUnavailable,
} from "./notices";
import { recordingService } from "./recordingService";
import {
  fromBackend,
  INITIAL_SNAPSHOT,
  onRecordingEvent,
  withClock,
  withStatus,
  type RecordingEvent,
  type RecordingSnapshot,
} from "./stateRules";
import type { RecordingState, RecordingStatus } from "./types";

export const POLL_INTERVAL_MS = 500;

const RecordingStateContext = createContext<RecordingState | null>(null);

type Unlisten = () => void;

/** Subscribes a group of listeners; a failure is logged and leaves the others of other groups alone. */
function subscribeGroup(subscriptions: Promise<Unlisten>[], failure: string, into: Unlisten[], disposed: () => boolean): void {
  for (const s of subscriptions) {
    s.then(
      (unlisten) => (disposed() ? unlisten() : into.push(unlisten)),
      () => {},
    );
  }
  Promise.all(subscriptions).catch((e) => console.error(failure, e));
}

/**
 * A running take this page did not see start (the window was loaded anew): every state of it comes
 * back. Its consent step, unless the back end's journal holds its consent (a failure to read counts
 * as none: asking again is safe, taking a pending consent as given is not); then what was added to
 * it before, from the same journal.
 */
async function resumeUnseenTake(): Promise<void> {
  let journaled: Awaited<ReturnType<typeof recordingService.journaledExtras>> = null;
  try {
    journaled = await recordingService.journaledExtras();
  } catch (e) {
    console.error("[RecordingStateContext] the take's notes were not read back:", e);
  }
  await consentService
    .resumeTake(!!journaled?.consent)
    .catch((e) => console.error("[RecordingStateContext] the take's consent step not resumed:", e));
  if (journaled) extrasStore.restore(journaled);
}

export function RecordingStateProvider({ children }: { children: ReactNode }) {
  const navigate = useNavigate();
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;

  const [snapshot, setSnapshot] = useState<RecordingSnapshot>(INITIAL_SNAPSHOT);
  // Events and answers are handled against the newest state, not the last rendered one.
  const current = useRef<RecordingSnapshot>(INITIAL_SNAPSHOT);
  const update = useCallback((rule: (prev: RecordingSnapshot) => RecordingSnapshot) => {
    const prev = current.current;
    const ruled = rule(prev);
    if (ruled === prev) return;
    // The clock moves with the change that moves it, so every page reads one anchor.
    const next = withClock(prev, ruled, Date.now());
    current.current = next;
    setSnapshot(next);
  }, []);

  // Set while a take's start is under way, so the extras store begins each take once.
  const takeBegun = useRef(false);
  const beginTake = useCallback(() => {
    if (takeBegun.current) return;
    takeBegun.current = true;
    extrasStore.begin();
  }, []);
  const resetTake = useCallback(() => {
    takeBegun.current = false;
    extrasStore.reset();
  }, []);

  const poll = useRef<ReturnType<typeof setInterval> | undefined>(undefined);
  // Bumped by the start and stop events: a read that was sent before one of them is out of date
  // when it answers, and must not bring a stopped recording back (or restart the poll).
  const epoch = useRef(0);
  const mounted = useRef(true);

  const stopPolling = useCallback(() => {
    clearInterval(poll.current);
    poll.current = undefined;
  }, []);

  const syncRef = useRef<() => Promise<void>>(async () => {});
  // Polls until "recording-stopped" (or unmount); a poll answer saying "not recording" does not end
  // it, so a missed stop event still leaves the state following the back end.
  const startPolling = useCallback(() => {
    if (poll.current === undefined) poll.current = setInterval(() => void syncRef.current(), POLL_INTERVAL_MS);
  }, []);

  const sync = useCallback(async () => {
    const sentAt = epoch.current;
    try {
      const backend = await recordingService.getRecordingState();
      if (!mounted.current || sentAt !== epoch.current || !backend || typeof backend !== "object") return;
      // A take this page did not see start (the window was loaded anew), still recording; one
      // whose stop is under way is shown finishing and is finished from the back end's hold.
      const unseenTake = backend.is_recording === true && backend.is_stopping !== true && !current.current.isRecording && !takeBegun.current;
      update((prev) => fromBackend(prev, backend));
      if (backend.is_recording === true) startPolling();
      if (unseenTake) void resumeUnseenTake();
    } catch (e) {
      console.error("[RecordingStateContext] Failed to sync with backend:", e);
    }
  }, [startPolling, update]);
  syncRef.current = sync;

  const onEvent = useCallback(
    (event: RecordingEvent) => {
      const before = current.current;
      switch (event.kind) {
        case "starting":
          if (!before.isRecording) beginTake();
          break;
        case "started":
          epoch.current++;
          beginTake();
          takeBegun.current = false;
          break;
        case "start-failed":
          resetTake();
          break;
        case "stopped":
          // A take that was shown without its start event (a start that found one running) ends here too.
          takeBegun.current = false;
          epoch.current++;
          stopPolling();
          break;
      }
      update((prev) => onRecordingEvent(prev, event));
      if (event.kind === "started") startPolling();
    },
    [beginTake, resetTake, startPolling, stopPolling, update],
  );

  useEffect(() => {
    mounted.current = true;
    let disposed = false;
    const unlistens: Unlisten[] = [];
    const isDisposed = () => disposed;
    const s = recordingService;

    subscribeGroup(
      [
        s.onRecordingStarting(() => onEvent({ kind: "starting" })),
        s.onRecordingStarted(() => onEvent({ kind: "started" })),
        s.onRecordingStartFailed((payload) => onEvent({ kind: "start-failed", payload })),
        s.onRecordingStopped(() => onEvent({ kind: "stopped" })),
        s.onRecordingPaused(() => onEvent({ kind: "paused" })),
        s.onRecordingResumed(() => onEvent({ kind: "resumed" })),
      ],
      "[RecordingStateContext] Failed to set up event listeners:",
      unlistens,
      isDisposed,
    );
    subscribeGroup(
      [
        s.onMicDeviceSwitched((p) => showMicSwitched(p)),
        s.onMicDeviceLost((p) => {
          if (current.current.isRecording) showMicLost(p);
        }),
        s.onMicDeviceBack((p) => showMicBack(p)),
        s.onMicSwapFailed((p) => {
          console.warn("[RecordingStateContext] Microphone fallback failed:", p);
          if (current.current.isRecording) showMicSwapFailed(p);
        }),
        s.onMicUnavailable(() => showMicUnavailable()),
        s.onMicRecoveryExhausted((p) => {
          console.warn("[RecordingStateContext] Microphone recovery exhausted:", p);
          if (current.current.isRecording) showMicRecoveryExhausted(p);
        }),
      ],
      "[RecordingStateContext] Failed to set up hot-swap listeners:",
      unlistens,
      isDisposed,
    );
    subscribeGroup(
      [s.onTranscriptionFallingBehind((p) => showFallingBehind(p, () => navigateRef.current(MODELS_ROUTE)))],
      "[RecordingStateContext] Failed to set up transcription-falling-behind listener:",
      unlistens,
      isDisposed,
    );

    void syncRef.current();
    const onVisibility = () => {
      if (document.visibilityState === "visible") void syncRef.current();
    };
    document.addEventListener("visibilitychange", onVisibility);

    return () => {
      disposed = true;
      mounted.current = false;
      document.removeEventListener("visibilitychange", onVisibility);
      stopPolling();
      for (const unlisten of unlistens.splice(0)) unlisten();
    };
  }, [onEvent, stopPolling]);

  const setStatus = useCallback(
    (status: RecordingStatus, message?: string) => {
      const recording = current.current.isRecording;
      if (status === "starting" && !recording) beginTake();
      if (status === "error" && !recording) resetTake();
      if (status === "idle" && !recording) takeBegun.current = false;
      update((prev) => withStatus(prev, status, message));
    },
    [beginTake, resetTake, update],
  );

  const value = useMemo<RecordingState>(
    () => ({
      ...snapshot,
      isStopping: snapshot.status === "stopping",
      isProcessing: snapshot.status === "processing",
      isSaving: snapshot.status === "saving",
      isStartingRecording: snapshot.status === "starting",
      setStatus,
    }),
    [snapshot, setStatus],
  );
  return <RecordingStateContext.Provider value={value}>{children}</RecordingStateContext.Provider>;
}

export function useRecordingState(): RecordingState {
  const value = useContext(RecordingStateContext);
  if (!value) throw new Error("useRecordingState must be used within RecordingStateProvider");
  return value;
}
