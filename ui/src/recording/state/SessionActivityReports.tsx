// Tells the desktop shell when a recording session starts, pauses, resumes and ends, so that the
// system can show it outside the window. Mounted once by the desktop frame.
import { useEffect, useRef } from "react";
import { invoke } from "../../lib/ipc";
import { useTranscripts } from "../transcript/TranscriptProvider";
import { useRecordingState } from "./RecordingStateProvider";

export function SessionActivityReports() {
  const { isRecording, isPaused, activeDuration } = useRecordingState();
  const { meetingTitle } = useTranscripts();
  const latest = useRef({ activeDuration, meetingTitle });
  latest.current = { activeDuration, meetingTitle };
  // Whether a start was reported, and the paused flag last reported for it.
  const reported = useRef<{ paused: boolean } | null>(null);

  useEffect(() => {
    const elapsed = latest.current.activeDuration ?? 0;
    const startedAtMs = Date.now() - elapsed * 1000;
    if (isRecording && reported.current === null) {
      reported.current = { paused: isPaused };
      invoke("recording_session_start_activity", {
        startedAtMs,
        title: latest.current.meetingTitle || "Recording",
      }).catch((e) => console.error("[recording-session] start activity failed:", e));
    } else if (isRecording && reported.current && reported.current.paused !== isPaused) {
      reported.current.paused = isPaused;
      invoke("recording_session_update_activity", { paused: isPaused, startedAtMs, elapsedSeconds: elapsed }).catch((e) =>
        console.error("[recording-session] update activity failed:", e),
      );
    } else if (!isRecording && reported.current !== null) {
      reported.current = null;
      invoke("recording_session_end_activity").catch((e) => console.error("[recording-session] end activity failed:", e));
    }
  }, [isRecording, isPaused]);

  return null;
}
