import { useCallback, useEffect, useState } from "react";
import { NotebookPen, Pause, Play } from "lucide-react";
import { useNavigate } from "react-router";
import { useProcessesInCloud } from "../cloud/useProcessesInCloud";
import { useConfig } from "../config/ConfigProvider";
import { invoke } from "../lib/ipc";
import { useRecordingControls } from "../recording/state/useRecordingControls";
import { MICROPHONE_GONE_HINT } from "../recording/state/notices";
import { useRecordingState } from "../recording/state/RecordingStateProvider";
import { useTranscripts } from "../recording/transcript/TranscriptProvider";
import type { LiveLine } from "../recording/transcript/transcriptBuffer";
import { clockText, useRecordingClock } from "../shell/clock";
import { deviceNoun } from "../shell/device";
import { LevelBars } from "./LevelBars";
import { MeetingLanguageMenu } from "./MeetingLanguageMenu";
import { NotesSheet, useExtrasNotes } from "./NotesSheet";
import { clockLabel, dueNotice, liveRegionText, type FolderChange, type NoticeKind, type RecordingNotice } from "./recordingScreenText";
import { useIpcEvent } from "./useIpcEvent";
import { useHeardLanguages } from "./useHeardLanguages";

const STORAGE_POLL_MS = 60_000;

interface FreeSpace {
  bytes: number | null;
  files: number | null;
}

/** Free space, read at once and every minute while recording; failures change nothing visible. */
function useFreeSpace(recording: boolean): FreeSpace {
  const [free, setFree] = useState<FreeSpace>({ bytes: null, files: null });
  useEffect(() => {
    if (!recording) {
      setFree({ bytes: null, files: null });
      return;
    }
    let gone = false;
    const read = () =>
      invoke<{ freeBytes?: number | null; freeFiles?: number | null }>("recording_storage_status").then(
        (s) => {
          if (!gone) {
            setFree({
              bytes: typeof s?.freeBytes === "number" ? s.freeBytes : null,
              files: typeof s?.freeFiles === "number" ? s.freeFiles : null,
            });
          }
        },
        (e) => console.error("[RecordingScreen] recording_storage_status failed:", e),
      );
    void read();
    const id = setInterval(read, STORAGE_POLL_MS);
    return () => {
      gone = true;
      clearInterval(id);
    };
  }, [recording]);
  return free;
}

/** The last change of the meeting's folder during this recording; a new one shows again after a dismissal. */
function useFolderChange(recording: boolean, undismiss: () => void): FolderChange | null {
  const [change, setChange] = useState<FolderChange | null>(null);
  useEffect(() => {
    if (!recording) setChange(null);
  }, [recording]);
  useIpcEvent<FolderChange & { renamed_from?: unknown }>("recording-folder-changed", (p) => {
    if (typeof p?.cause !== "string") return;
    setChange({
      cause: p.cause,
      folder: typeof p.folder === "string" ? p.folder : "",
      renamedFrom: typeof p.renamed_from === "string" ? p.renamed_from : null,
    });
    undismiss();
  });
  return change;
}

export function useRecordingNotices(recording: boolean, seconds: number, lines: readonly LiveLine[]) {
  const free = useFreeSpace(recording);
  const [dismissed, setDismissed] = useState<ReadonlySet<NoticeKind>>(new Set());
  const undismissFolder = useCallback(
    () =>
      setDismissed((d) => {
        const next = new Set(d);
        next.delete("folder");
        return next;
      }),
    [],
  );
  const folder = useFolderChange(recording, undismissFolder);
  useEffect(() => {
    if (!recording) setDismissed(new Set());
  }, [recording]);
  const notice = recording
    ? dueNotice({ folder, freeFiles: free.files, freeBytes: free.bytes, seconds, lines, dismissed, device: deviceNoun() })
    : null;
  const dismiss = useCallback((kind: NoticeKind) => setDismissed((d) => new Set(d).add(kind)), []);
  return { notice, dismiss };
}

/** Asked once per mount; a failure is logged and counts as "no". */
function useOnce<T>(cmd: string, pick: (answer: T) => boolean, when = true): boolean {
  const [value, setValue] = useState(false);
  useEffect(() => {
    if (!when) return;
    let gone = false;
    invoke<T>(cmd).then(
      (a) => {
        if (!gone) setValue(pick(a));
      },
      (e) => console.error(`[RecordingScreen] ${cmd} failed:`, e),
    );
    return () => {
      gone = true;
    };
    // Asked once when the screen (and so the recording) starts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cmd, when]);
  return value;
}

function NoticeCard({ notice, onPrimary, onSecondary }: { notice: RecordingNotice; onPrimary(): void; onSecondary(): void }) {
  return (
    <div className="notice-card" role="alert" aria-label={notice.tag} data-notice={notice.kind}>
      <p className="notice-tag">{notice.tag}</p>
      <p className="notice-title">{notice.title}</p>
      <p className="notice-body">{notice.body}</p>
      <div className="notice-actions">
        <button type="button" onClick={onPrimary}>
          {notice.primary}
        </button>
        {notice.secondary && (
          <button type="button" className="secondary" onClick={onSecondary}>
            {notice.secondary}
          </button>
        )}
      </div>
    </div>
  );
}

/** The full-window screen while a meeting is recorded. */
export function RecordingScreen() {
  const state = useRecordingState();
  const controls = useRecordingControls();
  const { transcripts } = useTranscripts();
  const { selectedLanguage } = useConfig();
  const navigate = useNavigate();
  const notes = useExtrasNotes();

  const paused = state.isPaused || controls.isPaused;
  const recording = state.status === "recording";
  const running = recording && !paused;
  const seconds = useRecordingClock(state.clock);
  const cloud = useProcessesInCloud();
  const bluetooth = useOnce<{ is_bluetooth?: boolean }>("get_active_audio_output", (a) => a?.is_bluetooth === true, recording);
  const heard = useHeardLanguages(transcripts, selectedLanguage);
  const { notice, dismiss } = useRecordingNotices(recording, seconds, transcripts);
  const [notesOpen, setNotesOpen] = useState(false);
  useEffect(() => {
    if (!recording && state.status !== "starting") setNotesOpen(false);
  }, [recording, state.status]);

  const done = useCallback(() => {
    void controls.stopRecording().catch((e: unknown) => console.error("[RecordingScreen] stop failed:", e));
  }, [controls]);

  const latest = cloud ? "Recording. It is written up after you stop, in the cloud." : (transcripts[transcripts.length - 1]?.text ?? "");
  const busy = controls.isPausing || controls.isResuming || controls.isStopping;

  const primary = (n: RecordingNotice) => {
    dismiss(n.kind);
    if (n.kind === "storage") navigate("/settings");
  };
  const secondary = (n: RecordingNotice) => {
    dismiss(n.kind);
    if (n.kind === "long") done();
  };

  return (
    <main className="recording-screen" data-screen="recording" data-paused={paused || undefined}>
      <header className="recording-header">
        <span className="recording-status">
          <span className={`rec-dot${running ? " blinking" : ""}`} aria-hidden="true" />
          {paused ? "Paused" : "Recording"}
        </span>
        <MeetingLanguageMenu heard={heard} cloud={cloud} />
      </header>
      {recording && bluetooth && (
        <p className="bluetooth-line">Playing through Bluetooth. Review this recording on speakers or wired headphones.</p>
      )}
      {recording && state.microphoneGone && (
        <p className="microphone-gone-line" role="alert" data-notice="microphone-gone">
          Your microphone ({state.microphoneGone}) is gone: your voice is not being recorded. {MICROPHONE_GONE_HINT}
        </p>
      )}
      <div className="recording-clock" role="timer" aria-label={clockLabel(seconds)}>
        {clockText(seconds)}
      </div>
      <div className="sr-only" aria-live="polite">
        {liveRegionText(seconds, paused)}
      </div>
      <LevelBars running={running} />
      {/* Marked only while it shows a line: the place stays, so the screen does not jump. */}
      <p className="live-line" data-live-line={paused || latest === "" ? undefined : ""} hidden={paused}>
        {paused ? "" : latest}
      </p>
      {notice && <NoticeCard notice={notice} onPrimary={() => primary(notice)} onSecondary={() => secondary(notice)} />}
      <div className="transport">
        <button
          type="button"
          className="round"
          aria-label={paused ? "Resume recording" : "Pause recording"}
          disabled={busy}
          onClick={() => void (paused ? controls.resumeRecording() : controls.pauseRecording()).catch((e: unknown) => console.error("[RecordingScreen]", e))}
        >
          {paused ? <Play aria-hidden="true" /> : <Pause aria-hidden="true" />}
        </button>
        <button type="button" className="done" data-action="done" disabled={controls.isStopping || state.isStopping} onClick={done}>
          Done
        </button>
        <button type="button" className="round" aria-label="Your notes" aria-expanded={notesOpen} onClick={() => setNotesOpen((o) => !o)}>
          <NotebookPen aria-hidden="true" />
          {notes.length > 0 && <span className="badge">{notes.length}</span>}
        </button>
      </div>
      {notesOpen && <NotesSheet seconds={seconds} onHide={() => setNotesOpen(false)} />}
    </main>
  );
}
