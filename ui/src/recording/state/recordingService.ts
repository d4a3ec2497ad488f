// One operation per recording command or event; callers handle the failures.
import { describeError } from "../../lib/errorText";
import { invoke as shellInvoke, listen as shellListen, type IpcEvent } from "../../lib/ipc";
import { consentService } from "../../consent/consentService";
import {
  extrasStore as sharedExtrasStore,
  type ConsentRecord,
  type ExtrasJournal,
  type RecordingExtras,
} from "../extras/extrasStore";

export interface BackendRecordingState {
  is_recording: boolean;
  is_paused: boolean;
  is_active: boolean;
  recording_duration: number | null;
  active_duration: number | null;
  /** The microphone the recording lost with no other to take, while it waits for it. */
  microphone_gone?: string | null;
  /** A stop is under way (its active_duration then the length it found). */
  is_stopping?: boolean;
}

export interface RecordingStoppedPayload {
  folder_path?: string | null;
  meeting_name?: string | null;
  platform?: string | null;
  started_at?: string | null;
  ended_at?: string | null;
}

export interface RecordingStartFailedPayload {
  message?: string;
}

export interface FallingBehindPayload {
  model?: string;
  est_seconds?: number;
  suggest_provider?: string | null;
}

export interface MicDeviceSwitchedPayload {
  device_name?: string;
}

export interface MicSwapFailedPayload {
  error?: string;
  device_name?: string;
}

export interface MicRecoveryExhaustedPayload {
  device_name?: string;
}

export interface ActiveAudioOutput {
  is_bluetooth: boolean;
}

/** How long a start may take before the page gives up on it (the command itself runs on). */
export const START_TIME_LIMIT_MS = 120_000;
export const START_TIMED_OUT = "Recording start timed out after 120s";

type Unlisten = () => void;
type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = <T>(event: string, handler: (e: IpcEvent<T>) => void) => Promise<Unlisten>;

/** What the service needs of the recording extras store: somewhere to journal notes and markers. */
export interface ExtrasStoreSeam {
  setJournal(journal: ExtrasJournal | null): void;
}

/** The consent side of a start: the hold is armed before the start command and disarmed when it failed. */
export interface ConsentHoldSeam {
  armHoldForStart(): Promise<unknown> | unknown;
  disarmHold(): unknown;
}

export interface RecordingServiceDeps {
  invoke: Invoke;
  listen: Listen;
  store: ExtrasStoreSeam;
  consent: ConsentHoldSeam;
  timeLimitMs?: number;
}


function withTimeLimit<T>(call: Promise<T>, ms: number, text: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  // The shell's failures are texts; a time-out is one more of them.
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(text), ms);
  });
  return Promise.race([call, limit]).finally(() => clearTimeout(timer));
}

export function createRecordingService({ invoke, listen, store, consent, timeLimitMs = START_TIME_LIMIT_MS }: RecordingServiceDeps) {
  const on =
    <T>(event: string) =>
    (handler: (payload: T) => void): Promise<Unlisten> =>
      listen<T>(event, (e) => handler(e.payload));

  const service = {
    getRecordingState: () => invoke<BackendRecordingState>("get_recording_state"),
    getRecordingMeetingName: () => invoke<string | null>("get_recording_meeting_name"),

    async startRecordingWithDevices(mic: string | null, system: string | null, name: string | null): Promise<void> {
      try {
        await consent.armHoldForStart();
      } catch (e) {
        // The consent side logs its own failures; a start never waits on it.
        console.error("[recording] the consent hold was not armed:", e);
      }
      try {
        await withTimeLimit(
          invoke<void>("start_recording_with_devices_and_meeting", {
            micDeviceName: mic,
            systemDeviceName: system,
            meetingName: name,
          }),
          timeLimitMs,
          START_TIMED_OUT,
        );
      } catch (e) {
        // "already in progress" means another start owns the take and its hold.
        if (!describeError(e).includes("already in progress")) {
          try {
            consent.disarmHold();
          } catch (d) {
            console.error("[recording] the consent hold was not disarmed:", d);
          }
        }
        throw e;
      }
    },

    stopRecording: (savePath: string) => invoke<void>("stop_recording", { args: { save_path: savePath } }),
    pauseRecording: () => invoke<void>("pause_recording"),
    resumeRecording: () => invoke<void>("resume_recording"),
    addMarker: (t: number) => invoke<void>("recording_add_marker", { t }),
    addNote: (t: number, text: string) => invoke<void>("recording_add_note", { t, text }),
    setConsent: (record: ConsentRecord) => invoke<void>("recording_set_consent", { consent: record }),
    /** What the back end journaled for the running take (or the one of that folder); null when nothing. */
    journaledExtras: (folderPath: string | null = null) => invoke<RecordingExtras | null>("recording_journaled_extras", { folderPath }),
    getActiveAudioOutput: () => invoke<ActiveAudioOutput>("get_active_audio_output"),
    /** Drops audio the back end holds until consent is confirmed. */
    discardHeld: () => invoke<void>("recording_discard_held"),

    onRecordingStarting: on<unknown>("recording-starting"),
    onRecordingStarted: on<unknown>("recording-started"),
    onRecordingPaused: on<unknown>("recording-paused"),
    onRecordingResumed: on<unknown>("recording-resumed"),
    onRecordingStartFailed: on<RecordingStartFailedPayload | null>("recording-start-failed"),
    onRecordingStopped: on<RecordingStoppedPayload | null>("recording-stopped"),
    onTranscriptionFallingBehind: on<FallingBehindPayload | null>("transcription-falling-behind"),
    onMicDeviceSwitched: on<MicDeviceSwitchedPayload | null>("mic-device-switched"),
    onMicDeviceLost: on<MicDeviceSwitchedPayload | null>("mic-device-lost"),
    onMicDeviceBack: on<MicDeviceSwitchedPayload | null>("mic-device-back"),
    onMicSwapFailed: on<MicSwapFailedPayload | null>("mic-swap-failed"),
    onMicUnavailable: on<unknown>("mic-unavailable"),
    onMicRecoveryExhausted: on<MicRecoveryExhaustedPayload | null>("mic-recovery-exhausted"),
  };

  // Notes and markers reach the back end as they are taken, so a crash loses none of them.
  store.setJournal({
    marker: (t) =>
      service.addMarker(t).catch((e) => {
        console.error("[recording] marker not journaled:", e);
      }),
    note: (t, text) =>
      service.addNote(t, text).catch((e) => {
        console.error("[recording] note not journaled:", e);
      }),
    consent: (record) =>
      service.setConsent(record).catch((e) => {
        console.error("[recording] consent not journaled:", e);
      }),
  });

  return service;
}

export type RecordingService = ReturnType<typeof createRecordingService>;

export const recordingService: RecordingService = createRecordingService({
  invoke: shellInvoke,
  listen: shellListen,
  store: sharedExtrasStore,
  consent: consentService,
});
