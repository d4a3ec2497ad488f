// The page-wide stop handler: after `stop_recording` has returned, waits for the transcription,
// saves the meeting and opens the processing page. Every mounted instance registers itself on the
// window; a call goes to the instance mounted last.

declare global {
  interface Window {
    handleRecordingStop?: (save?: boolean) => Promise<void>;
  }
}

export function useRecordingStop(): void {}
