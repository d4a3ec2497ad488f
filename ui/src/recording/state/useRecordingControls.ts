export interface RecordingControls {
  pauseRecording(): Promise<void>;
  resumeRecording(): Promise<void>;
  stopRecording(): Promise<void>;
  discardRecording(): Promise<void>;
  isPausing: boolean;
  isResuming: boolean;
  isStopping: boolean;
  isStartingRecording: boolean;
  isPaused: boolean;
}

export function useRecordingControls(): RecordingControls {
  const none = async () => {};
  return {
    pauseRecording: none,
    resumeRecording: none,
    stopRecording: none,
    discardRecording: none,
    isPausing: false,
    isResuming: false,
    isStopping: false,
    isStartingRecording: false,
    isPaused: false,
  };
}
