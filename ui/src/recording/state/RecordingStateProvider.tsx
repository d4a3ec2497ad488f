import { createContext, useContext, useMemo, useState, type ReactNode } from "react";
import type { RecordingState, RecordingStatus } from "./types";

const RecordingStateContext = createContext<RecordingState | null>(null);

export function RecordingStateProvider({ children }: { children: ReactNode }) {
  const [status, setStatusValue] = useState<RecordingStatus>("idle");
  const [statusMessage, setStatusMessage] = useState<string | undefined>(undefined);
  const value = useMemo<RecordingState>(
    () => ({
      isRecording: false,
      isPaused: false,
      isActive: false,
      recordingDuration: null,
      activeDuration: null,
      status,
      statusMessage,
      isStopping: status === "stopping",
      isProcessing: status === "processing",
      isSaving: status === "saving",
      isStartingRecording: status === "starting",
      setStatus: (s, m) => {
        setStatusValue(s);
        setStatusMessage(m);
      },
    }),
    [status, statusMessage],
  );
  return <RecordingStateContext.Provider value={value}>{children}</RecordingStateContext.Provider>;
}

export function useRecordingState(): RecordingState {
  const value = useContext(RecordingStateContext);
  if (!value) throw new Error("useRecordingState must be used within RecordingStateProvider");
  return value;
}
