// The pages' one picture of the recording.
import type { ClockAnchor } from "../../shell/clock";

export type RecordingStatus =
  | "idle"
  | "starting"
  | "recording"
  | "stopping"
  | "processing"
  | "saving"
  | "completed"
  | "error";

/** What the events and the polled back-end state decide. */
export interface RecordingSnapshot {
  isRecording: boolean;
  isPaused: boolean;
  isActive: boolean;
  recordingDuration: number | null;
  activeDuration: number | null;
  status: RecordingStatus;
  statusMessage?: string;
  /** The microphone the recording lost and waits for: the user's voice is not recorded meanwhile. */
  microphoneGone: string | null;
  /** The recording clock's anchor, moved by `followClock` as the rest changes. */
  clock: ClockAnchor;
}

/** The snapshot with the flags derived from its status, as the pages read it. */
export interface RecordingState extends RecordingSnapshot {
  isStopping: boolean;
  isProcessing: boolean;
  isSaving: boolean;
  isStartingRecording: boolean;
  setStatus(status: RecordingStatus, message?: string): void;
}

/** Starting, stopping, processing or saving. */
export function isBusy(status: RecordingStatus): boolean {
  return status === "starting" || status === "stopping" || status === "processing" || status === "saving";
}
