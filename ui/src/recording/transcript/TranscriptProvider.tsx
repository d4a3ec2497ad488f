// The live transcript for every page of the window: it follows the recording's events from the
// page shell's start to the window's end, so leaving the home page during a recording loses nothing.
import { createContext, useContext, useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from "react";
import { invoke, listen } from "../../lib/ipc";
import { extrasStore } from "../extras/extrasStore";
import { useRecordingState } from "../state/RecordingStateProvider";
import { recoveryStore } from "./RecoveryStore";
import { LiveTranscript, type LiveTranscriptDeps } from "./liveTranscript";
import type { RecordingStopped } from "./stopAndSave";
import type { LiveLine, TranscriptUpdate } from "./transcriptBuffer";

export interface TranscriptsValue {
  transcripts: readonly LiveLine[];
  /** The current lines at call time. */
  transcriptsRef: { readonly current: readonly LiveLine[] };
  flushBuffer(): readonly LiveLine[];
  meetingTitle: string;
  setMeetingTitle(title: string): void;
  clearTranscripts(): void;
  currentMeetingId: string | null;
  markMeetingAsSaved(): Promise<void>;
}

export const TRANSCRIPT_LISTENER_ALERT = "Failed to setup transcript listener. Check console for details.";

const TranscriptContext = createContext<TranscriptsValue | null>(null);

const defaultDeps = (): LiveTranscriptDeps => ({
  invoke,
  recovery: recoveryStore,
  enqueueWrite: (write) => extrasStore.enqueueWrite(write),
  session: window.sessionStorage,
  now: Date.now,
});

export function TranscriptProvider({ children, deps }: { children: ReactNode; deps?: LiveTranscriptDeps }) {
  const live = useMemo(() => new LiveTranscript(deps ?? defaultDeps()), [deps]);
  const version = useSyncExternalStore(
    (onChange) => live.subscribe(onChange),
    () => snapshot(live),
  );
  const ref = useRef<readonly LiveLine[]>(live.transcripts);
  ref.current = live.transcripts;

  useEffect(() => {
    let active = true;
    const removers: (() => void)[] = [];
    const keep = (remove: () => void) => (active ? removers.push(remove) : remove());
    listen<TranscriptUpdate>("transcript-update", (e) => live.receive(e.payload)).then(keep, (e) => {
      console.error("[transcript] transcript-update listener:", e);
      window.alert(TRANSCRIPT_LISTENER_ALERT);
    });
    listen("recording-started", () => live.recordingStarted()).then(keep, (e) =>
      console.error("[transcript] recording-started listener:", e),
    );
    listen<RecordingStopped>("recording-stopped", (e) => live.recordingStopped(e.payload)).then(keep, (e) =>
      console.error("[transcript] recording-stopped listener:", e),
    );
    return () => {
      active = false;
      for (const remove of removers) remove();
      live.dispose();
    };
  }, [live]);

  // A reload during a recording: the lines so far come back from the back end.
  const { isRecording, status } = useRecordingState();
  const recordingNow = isRecording || status === "recording";
  useEffect(() => {
    if (recordingNow) void live.reloadFromHistory();
  }, [live, recordingNow]);

  const value = useMemo<TranscriptsValue>(
    () => ({
      transcripts: live.transcripts,
      transcriptsRef: ref,
      flushBuffer: () => {
        const lines = live.flushBuffer();
        ref.current = lines;
        return lines;
      },
      meetingTitle: live.meetingTitle,
      setMeetingTitle: (t) => live.setMeetingTitle(t),
      clearTranscripts: () => {
        live.clearTranscripts();
        ref.current = live.transcripts;
      },
      currentMeetingId: live.currentMeetingId,
      markMeetingAsSaved: () => live.markMeetingAsSaved(),
    }),
    // `version` changes whenever the instance does.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [live, version],
  );
  return <TranscriptContext.Provider value={value}>{children}</TranscriptContext.Provider>;
}

// One stable snapshot per state of the instance, as useSyncExternalStore requires.
const snapshots = new WeakMap<LiveTranscript, { key: unknown[]; value: number }>();
function snapshot(live: LiveTranscript): number {
  const key = [live.transcripts, live.meetingTitle, live.currentMeetingId];
  const last = snapshots.get(live);
  if (last && last.key.every((k, i) => k === key[i])) return last.value;
  const value = (last?.value ?? 0) + 1;
  snapshots.set(live, { key, value });
  return value;
}

export function useTranscripts(): TranscriptsValue {
  const value = useContext(TranscriptContext);
  if (!value) throw new Error("useTranscripts must be used within TranscriptProvider");
  return value;
}
