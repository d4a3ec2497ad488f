// The transcription drain as the finishing view follows it, and the toasts of a skip or a stall.
import type { RecordingStatus } from "../recording/state/types";

export interface DrainState {
  completed: number | null;
  total: number;
  avgChunkMs: number | null;
  skipping: boolean;
}

export const EMPTY_DRAIN: DrainState = { completed: null, total: 0, avgChunkMs: null, skipping: false };

export type DrainEvent =
  | { type: "progress"; chunks_completed?: unknown; chunks_queued?: unknown; avg_chunk_ms?: unknown }
  | { type: "queue-complete"; total_chunks?: unknown };

const count = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

export function drainReducer(state: DrainState, event: DrainEvent): DrainState {
  if (event.type === "progress") {
    const completed = count(event.chunks_completed);
    const queued = count(event.chunks_queued);
    const avg = typeof event.avg_chunk_ms === "number" && event.avg_chunk_ms > 0 ? event.avg_chunk_ms : state.avgChunkMs;
    return {
      ...state,
      completed: completed ?? state.completed,
      total: Math.max(state.total, queued ?? 0),
      avgChunkMs: avg,
    };
  }
  return { ...state, total: Math.max(state.total, count(event.total_chunks) ?? 0) };
}

/** Whether the stop still waits for transcription that the user could skip. */
export function drainActive(status: RecordingStatus, s: DrainState): boolean {
  if (status !== "stopping" && status !== "processing") return false;
  return !(s.completed !== null && s.total > 0 && s.completed >= s.total);
}

/** Whether the drain values belong to the current stop (they reset once it is over). */
export function keepsDrain(status: RecordingStatus): boolean {
  return status === "stopping" || status === "processing" || status === "saving";
}

export interface DrainOutcome {
  pending_chunks?: unknown;
  audio_saved?: unknown;
}

/** The information toast after a skip or a stall, or null when nothing was left behind. */
export function drainToast(outcome: DrainOutcome | null | undefined, kind: "skipped" | "stalled"): { title: string; description: string } | null {
  const n = count(outcome?.pending_chunks);
  if (!n) return null;
  const verb = kind === "skipped" ? "Skipped" : "Gave up on";
  return {
    title: `${verb} ${n} untranscribed segment${n === 1 ? "" : "s"}`,
    description:
      outcome?.audio_saved === true
        ? "Re-transcribe the recording from the meeting to fill them in."
        : "The audio was not kept, so they can't be recovered.",
  };
}
