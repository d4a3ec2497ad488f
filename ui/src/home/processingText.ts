// Texts of the finishing and processing views. Pure, so the processing page shares them.
import { deviceNoun } from "../shell/device";
import { durationWords } from "./recordingScreenText";

/** The stage lines of the processing view, by stage index. */
export const processingLines = ["Listening back…", "Writing it up…", "Almost. Reading it once more."] as const;

/** The line for stage `index`, clamped to the known stages. */
export function processingLine(index: number): string {
  const i = Number.isFinite(index) ? Math.min(2, Math.max(0, Math.trunc(index))) : 0;
  return processingLines[i];
}

/** An outcome job record as `api_get_summary` answers it, as far as these texts read it. */
export interface OutcomeJob {
  status?: string | null;
  error?: string | null;
}

export type WritingState = { kind: "written" } | { kind: "failed"; error: string | null } | { kind: "writing" };

export function describeOutcomeStatus(job: OutcomeJob | null | undefined): WritingState {
  const status = job?.status;
  if (status === "completed") return { kind: "written" };
  if (status === "failed" || status === "cancelled" || status === "error") {
    return { kind: "failed", error: job?.error ? job.error : null };
  }
  // The job ended without writing anything: the model answered empty.
  if (status === "idle") return { kind: "failed", error: "The model wrote nothing" };
  return { kind: "writing" };
}

/** The stage index while the outcome is written: 0 while transcribing, 2 near the estimate's end, else 1. */
export function writingStageLine(transcribing: boolean, elapsedSeconds: number, estimateSeconds: number | null | undefined): number {
  if (transcribing) return 0;
  if (estimateSeconds != null && estimateSeconds > 0 && elapsedSeconds >= 0.8 * estimateSeconds) return 2;
  return 1;
}

// An absolute file path (or one under "~"), with the words that introduce it ("in", ": "); it
// keeps the full stop or comma that ends the sentence around it.
const FILE_PATH = /(?:\s+(?:in|at|from|to|under))?(?:\s*:)?\s*(?<![\w:/.~])(?:~\/|\/)[^\s/'"]+\/[^\s'"]*?(?=[.,;:!?)]*(?:\s|$))/g;

/**
 * A failure's text as the tail of one of our sentences (": <text>", or nothing): without file
 * paths, which tell the reader nothing ("Model file not found: /home/…/m.gguf. Please download
 * it first." reads "Model file not found. Please download it first"), and without its closing
 * full stop, which the sentence around it brings.
 */
export function failureDetail(error: string | null | undefined): string {
  const text = (error ?? "").replace(FILE_PATH, "").trim().replace(/[\s.:]+$/, "");
  return text ? `: ${text}` : "";
}

/**
 * What a meeting says when the write-up is off: it is finished with its transcript, and how the
 * write-up is turned on.
 */
export const WRITE_UP_OFF_TEXT = "The write-up is off, so only the transcript is written. To have meetings written up, choose a writer in Settings > Models.";

/** A failure's cause in plain words where it is one a person can act on: a full disk. */
export function plainReason(error: string | null | undefined): string | null {
  const text = (error ?? "").toLowerCase();
  if (/no space left|disk is full|quota exceeded|sqlite_full|enospc/.test(text)) return "The disk is full";
  return null;
}

export const AUDIO_UNFINISHED_TITLE = "The audio could not be finished.";

/**
 * What the back end knows of a meeting's audio beyond whether it is finished: why its recording
 * left its folder or could not be finished ("removed", "unwritable", "disk_removed", "disk_full"),
 * the seconds no longer anywhere, and the seconds that wait in memory for room on a disk.
 */
export interface AudioProblem {
  cause?: string | null;
  secondsLost?: number | null;
  secondsWaiting?: number | null;
}

const DISK_FULL = "The disk is full";

/** A folder's fate in plain words, as a sentence without its full stop; null for none or a full disk. */
export function folderFateText(cause: string | null | undefined, device = deviceNoun()): string | null {
  switch (cause) {
    case "removed":
      return "The meeting's folder was removed during the recording, so the rest went to a new folder";
    case "unwritable":
      return "The meeting's folder cannot be written any more, so the rest of the recording went to a new folder";
    case "disk_removed":
      return `The disk that held the meeting's folder was removed during the recording, so the rest went to Brisel's own folder on this ${device}`;
    default:
      return null;
  }
}

function seconds(value: number | null | undefined): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

/** "12 seconds of audio that lay only there are lost, with silence in their place." or "". */
function lostText(problem: AudioProblem | null | undefined): string {
  const lost = seconds(problem?.secondsLost);
  return lost >= 0.5 ? ` ${durationWords(Math.round(lost))} of audio that lay only there are lost, with silence in their place.` : "";
}

/**
 * What a saved meeting whose audio could not be finished says: why, when known, how much is lost
 * or still waits in memory, and what happens to the rest ("once there is room" only of a full
 * disk); with the write-up off, that too (the meeting is otherwise finished with its transcript).
 */
export function audioUnfinishedText(reason: string | null | undefined, writeUpOff = false, problem?: AudioProblem | null): string {
  const full = reason === DISK_FULL || problem?.cause === "disk_full";
  const cause = full ? DISK_FULL : (folderFateText(problem?.cause) ?? reason ?? null);
  const why = cause ? `${cause.replace(/[\s.]+$/, "")}.` : "";
  const waiting = seconds(problem?.secondsWaiting);
  const held =
    waiting > 0
      ? ` ${durationWords(Math.max(1, Math.round(waiting)))} of it wait in memory until the disk has room: keep Brisel running until then, or they are lost.`
      : "";
  const lost = lostText(problem);
  const recording = lost || held ? "The rest of the recording" : "The recording";
  const rest = full
    ? `${recording} is kept in pieces, and Brisel finishes the audio at its next start once there is room.`
    : `${recording} is kept in pieces: Finish the audio joins them.`;
  const text = `${why}${lost}${held} ${rest}`.trim();
  return writeUpOff ? `${text} ${WRITE_UP_OFF_TEXT}` : text;
}

/**
 * What a finished meeting says when its recording left its folder or lost audio on the way; null
 * when nothing of the kind happened.
 */
export function audioLossText(problem: AudioProblem | null | undefined): string | null {
  const fate = folderFateText(problem?.cause);
  const lost = lostText(problem);
  if (!fate && !lost) return null;
  return `${fate ? `${fate}.` : ""}${lost}`.trim();
}

/** The notice of a stop whose meeting could not be saved: it is kept for the next start. */
/**
 * `waitsFor`: the meeting is saved while Brisel runs, as soon as the disk has room ("room") or once
 * the removal under way has ended ("removal"); else at its next start.
 */
export function meetingNotSavedText(
  reason: string | null | undefined,
  waitsFor: "room" | "removal" | null = null,
): { title: string; description: string } {
  const why = reason ? `${reason.replace(/[\s.]+$/, "")}. ` : waitsFor === "removal" ? "A removal is under way. " : "";
  const when = waitsFor === "room" ? "as soon as the disk has room" : waitsFor === "removal" ? "once it has ended" : "at its next start";
  return { title: "The meeting could not be saved", description: `${why}It is kept, and Brisel saves it ${when}.` };
}

export function outcomeFailureText(error: string | null | undefined): string {
  return `The outcome could not be written${failureDetail(error)}. The recording and the transcript are kept.`;
}

function wholeMinutes(seconds: number | null | undefined): number | null {
  if (seconds == null || !Number.isFinite(seconds)) return null;
  return Math.floor(seconds / 60);
}

export function stoppedEarlyTitle(secondsTranscribed: number | null | undefined): string {
  const m = wholeMinutes(secondsTranscribed);
  const when = m === null || m <= 0 ? "early" : m === 1 ? "1 minute in" : `${m} minutes in`;
  return `The write-up stopped ${when}. Your recording is whole.`;
}

export function stoppedEarlyReason(reason: string | null | undefined, device = deviceNoun()): string {
  const r = (reason ?? "").toLowerCase();
  if (r.includes("memory") || /\boom\b/.test(r) || r.includes("alloc")) {
    return `The ${device} ran low on memory. Try again when it is idle, or read what you have.`;
  }
  if (r.includes("sleep") || r.includes("suspend") || r.includes("background")) {
    return `The ${device} went to sleep before it finished. Try again while it stays awake, or read what you have.`;
  }
  return "The transcriber stopped before the end. Try again, or read what you have.";
}

export function readWhatIHaveLabel(secondsTranscribed: number | null | undefined): string {
  const m = wholeMinutes(secondsTranscribed);
  return m !== null && m >= 1 ? `Read ${m} min` : "Read what I have";
}
