import { useCallback, useEffect, useReducer, useRef } from "react";
import { toast } from "sonner";
import { invoke } from "../lib/ipc";
import type { RecordingStatus } from "../recording/state/types";
import { EMPTY_DRAIN, drainActive, drainReducer, drainToast, keepsDrain, type DrainEvent, type DrainOutcome, type DrainState } from "./transcriptionDrain";
import { useIpcEvent } from "./useIpcEvent";

type Action = DrainEvent | { type: "reset" } | { type: "skipping"; value: boolean };

function reduce(state: DrainState, action: Action): DrainState {
  if (action.type === "reset") return EMPTY_DRAIN;
  if (action.type === "skipping") return { ...state, skipping: action.value };
  return drainReducer(state, action);
}

function showDrainToast(outcome: DrainOutcome | null | undefined, kind: "skipped" | "stalled") {
  const t = drainToast(outcome, kind);
  if (t) toast.info(t.title, { description: t.description, duration: 8_000 });
}

export interface TranscriptionDrain extends DrainState {
  active: boolean;
  skip(): Promise<void>;
}

/** Follows the transcription that a stop waits for, and lets the user skip the rest once. */
export function useTranscriptionDrain(status: RecordingStatus): TranscriptionDrain {
  const [state, dispatch] = useReducer(reduce, EMPTY_DRAIN);
  const once = useRef(false);

  useIpcEvent<Record<string, unknown>>("transcription-progress", (p) => dispatch({ type: "progress", ...p }));
  useIpcEvent<Record<string, unknown>>("transcription-queue-complete", (p) => dispatch({ type: "queue-complete", ...p }));
  useIpcEvent<DrainOutcome>("transcription-drain-stalled", (p) => showDrainToast(p, "stalled"));

  useEffect(() => {
    if (keepsDrain(status)) return;
    dispatch({ type: "reset" });
    once.current = false;
  }, [status]);

  const skip = useCallback(async () => {
    if (once.current) return;
    once.current = true;
    dispatch({ type: "skipping", value: true });
    try {
      const outcome = await invoke<DrainOutcome>("skip_transcription_drain");
      showDrainToast(outcome, "skipped");
    } catch (e) {
      console.error("[Home] skipping the transcription failed:", e);
      toast.error("Could not skip the transcription. It will finish on its own.");
      once.current = false;
      dispatch({ type: "skipping", value: false });
    }
  }, []);

  return { ...state, active: drainActive(status, state), skip };
}
