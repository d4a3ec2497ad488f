// How the pages' recording state follows the back end's events and its polled state. Every rule
// answers the same object when nothing changes, so that a poll that finds nothing new renders nothing.
import { followClock, STOPPED_CLOCK, type ClockInput } from "../../shell/clock";
import type { BackendRecordingState, RecordingStartFailedPayload } from "./recordingService";
import type { RecordingSnapshot, RecordingStatus } from "./types";

export type { RecordingSnapshot };

export const INITIAL_SNAPSHOT: RecordingSnapshot = {
  isRecording: false,
  isPaused: false,
  isActive: false,
  recordingDuration: null,
  activeDuration: null,
  status: "idle",
  statusMessage: undefined,
  microphoneGone: null,
  clock: STOPPED_CLOCK,
};

export type RecordingEvent =
  | { kind: "starting" }
  | { kind: "started" }
  | { kind: "start-failed"; payload?: RecordingStartFailedPayload | null }
  | { kind: "stopped" }
  | { kind: "paused" }
  | { kind: "resumed" };

/** The statuses a stop passes through; a late "recording-stopped" must not pull them back. */
const STOP_STATUSES: readonly RecordingStatus[] = ["stopping", "processing", "saving"];

function merge(prev: RecordingSnapshot, change: Partial<RecordingSnapshot>): RecordingSnapshot {
  for (const key of Object.keys(change) as (keyof RecordingSnapshot)[]) {
    if (prev[key] !== change[key]) return { ...prev, ...change };
  }
  return prev;
}

const seconds = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** The state after a read of `get_recording_state`. */
export function fromBackend(prev: RecordingSnapshot, b: BackendRecordingState): RecordingSnapshot {
  const recording = b.is_recording === true;
  const change: Partial<RecordingSnapshot> = {
    isRecording: recording,
    isPaused: recording && b.is_paused === true,
    isActive: recording && b.is_active === true,
    recordingDuration: recording ? seconds(b.recording_duration) : null,
    activeDuration: recording ? seconds(b.active_duration) : null,
    microphoneGone: recording && typeof b.microphone_gone === "string" ? b.microphone_gone : null,
  };
  const unseen = prev.status === "idle" || prev.status === "error";
  if (recording && b.is_stopping === true) {
    // A stop under way (from here, the tray, or before this page loaded) is shown finishing, not
    // recording; a page that never saw the take shows the length the stop found.
    if (!STOP_STATUSES.includes(prev.status)) {
      change.status = "stopping";
      change.statusMessage = "Stopping recording...";
    }
    if (unseen) change.clock = { base: seconds(b.active_duration) ?? 0, at: 0, running: false };
  } else if (recording && unseen) {
    change.status = "recording";
    change.statusMessage = undefined;
  }
  return merge(prev, change);
}

/** The state after one of the back end's recording events. */
export function onRecordingEvent(prev: RecordingSnapshot, event: RecordingEvent): RecordingSnapshot {
  switch (event.kind) {
    case "starting":
      return prev.status === "recording" ? prev : merge(prev, { status: "starting", statusMessage: "Starting recording..." });
    case "started":
      return merge(prev, { isRecording: true, isPaused: false, isActive: true, status: "recording", statusMessage: undefined });
    case "start-failed": {
      if (prev.status !== "starting") return prev;
      const message = event.payload?.message;
      return merge(prev, {
        status: "error",
        statusMessage: typeof message === "string" && message !== "" ? message : "Recording failed to start",
      });
    }
    case "stopped": {
      const change: Partial<RecordingSnapshot> = {
        isRecording: false,
        isPaused: false,
        isActive: false,
        recordingDuration: null,
        activeDuration: null,
        microphoneGone: null,
      };
      if (!STOP_STATUSES.includes(prev.status)) {
        change.status = "stopping";
        change.statusMessage = "Stopping recording...";
      }
      return merge(prev, change);
    }
    case "paused":
      return merge(prev, { isPaused: true, isActive: false });
    case "resumed":
      return merge(prev, { isPaused: false, isActive: true });
  }
}

export function withStatus(prev: RecordingSnapshot, status: RecordingStatus, message?: string): RecordingSnapshot {
  return merge(prev, { status, statusMessage: message });
}

/** Whether the snapshot is of a stop: from the Done press until the meeting is saved. */
export const isStopping = (s: Pick<RecordingSnapshot, "status">): boolean => STOP_STATUSES.includes(s.status);

/** What the recording clock follows in a snapshot. */
export function clockInput(s: RecordingSnapshot): ClockInput {
  // From the Done press the clock holds at the length the recording reached, the length the saved
  // meeting gets: while the stop waits for the last lines the back end still says it is recording,
  // and its figures count on.
  if (isStopping(s)) return { activeDuration: null, live: false, running: false };
  const recording = s.isRecording || s.status === "recording";
  return {
    activeDuration: s.activeDuration,
    live: recording || s.status === "starting",
    running: recording && !s.isPaused,
  };
}

/** `next` with its clock moved for the change from `prev`, at `nowMs`. */
export function withClock(prev: RecordingSnapshot, next: RecordingSnapshot, nowMs: number): RecordingSnapshot {
  const clock = followClock(next.clock, clockInput(prev), clockInput(next), nowMs);
  return merge(next, { clock });
}
