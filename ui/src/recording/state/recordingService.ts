// One operation per recording command or event.
import { invoke, listen } from "../../lib/ipc";

export interface BackendRecordingState {
  is_recording: boolean;
  is_paused: boolean;
  is_active: boolean;
  recording_duration: number | null;
  active_duration: number | null;
}

export const recordingService = {
  getRecordingState: () => invoke<BackendRecordingState>("get_recording_state"),
  getRecordingMeetingName: () => invoke<string | null>("get_recording_meeting_name"),
  startRecordingWithDevices: (mic: string | null, system: string | null, name: string) =>
    invoke<void>("start_recording_with_devices_and_meeting", {
      micDeviceName: mic,
      systemDeviceName: system,
      meetingName: name,
    }),
  stopRecording: (savePath: string) => invoke<void>("stop_recording", { args: { save_path: savePath } }),
  pauseRecording: () => invoke<void>("pause_recording"),
  resumeRecording: () => invoke<void>("resume_recording"),
  onRecordingStopped: (h: (p: Record<string, unknown>) => void) => listen<Record<string, unknown>>("recording-stopped", (e) => h(e.payload)),
};
