// Pause, resume, stop and discard, as the sidebar's dock, the shortcuts and the home page use them.
import { useCallback, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { invoke } from "../../lib/ipc";
import { appDataDir } from "../../lib/paths";
import { extrasStore } from "../extras/extrasStore";
import { recordingService } from "./recordingService";
import { recoveryStore } from "../transcript/RecoveryStore";
import { useRecordingState } from "./RecordingStateProvider";
import { clearLastRecording, LAST_RECORDING_FOLDER_KEY, RECOVERY_MEETING_KEY } from "./sessionKeys";
import { usage } from "./usage";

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

/** How often, and how far apart, a discard looks for the stopped take's folder. */
export const DISCARD_FOLDER_TRIES = 40;
export const DISCARD_FOLDER_STEP_MS = 100;

// One stop at a time across every component of the page: the back end must see one
// `stop_recording` however many buttons and shortcuts fire together.
let stopInFlight = false;

/** Whether a stop or a discard of this page's is under way (from the press until its handler ends). */
export function stopControlBusy(): boolean {
  return stopInFlight;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** "<data folder>/recording-<ISO time with ':' and '.' as '-'>.wav"; an empty path when the folder is unknown. */
export async function buildSavePath(now: Date = new Date()): Promise<string> {
  try {
    const folder = await appDataDir();
    return `${folder}/recording-${now.toISOString().replace(/[:.]/g, "-")}.wav`;
  } catch (e) {
    // The back end stops a recording without a save path too; it then only skips making the folder.
    console.warn("[recording] the data folder is unknown; stopping without a save path:", e);
    return "";
  }
}

/** Hands the stopped take to the page-wide stop handler, which saves it or lets it go. */
async function finishStop(save: boolean, setIdle: () => void): Promise<void> {
  const handler = window.handleRecordingStop;
  if (typeof handler !== "function") {
    console.error("window.handleRecordingStop is not registered; cannot finish the stop");
    setIdle();
    return;
  }
  try {
    await handler(save);
  } catch (e) {
    console.error("[recording] the stop handler failed:", e);
    setIdle();
  }
}

export function useRecordingControls(): RecordingControls {
  const state = useRecordingState();
  const navigate = useNavigate();
  const location = useLocation();
  const latest = useRef({ state, pathname: location.pathname, navigate });
  latest.current = { state, pathname: location.pathname, navigate };

  const [isPausing, setIsPausing] = useState(false);
  const [isResuming, setIsResuming] = useState(false);
  const pausing = useRef(false);
  const resuming = useRef(false);
  // Busy marks of this component's own stop and discard calls.
  const busy = useRef(0);
  const [busyCount, setBusyCount] = useState(0);
  const markBusy = useCallback((delta: number) => {
    busy.current += delta;
    setBusyCount(busy.current);
  }, []);

  const status = state.status;
  const isStopping = busyCount > 0 || status === "stopping" || status === "processing" || status === "saving";
  const stoppingNow = () => {
    const s = latest.current.state.status;
    return busy.current > 0 || s === "stopping" || s === "processing" || s === "saving";
  };

  const pauseRecording = useCallback(async () => {
    const { isRecording, isPaused } = latest.current.state;
    if (!isRecording || isPaused || pausing.current) return;
    pausing.current = true;
    setIsPausing(true);
    usage.buttonClick("pause_recording", "sidebar");
    try {
      await recordingService.pauseRecording();
    } catch (e) {
      console.error("Failed to pause recording:", e);
      window.alert("Failed to pause recording. Please check the console for details.");
    } finally {
      pausing.current = false;
      setIsPausing(false);
    }
  }, []);

  const resumeRecording = useCallback(async () => {
    const { isRecording, isPaused } = latest.current.state;
    if (!isRecording || !isPaused || resuming.current) return;
    resuming.current = true;
    setIsResuming(true);
    usage.buttonClick("resume_recording", "sidebar");
    try {
      await recordingService.resumeRecording();
    } catch (e) {
      console.error("Failed to resume recording:", e);
      window.alert("Failed to resume recording. Please check the console for details.");
    } finally {
      resuming.current = false;
      setIsResuming(false);
    }
  }, []);

  const discardRecording = useCallback(async () => {
    if (!latest.current.state.isRecording || stoppingNow()) return;
    if (stopInFlight) return;
    stopInFlight = true;
    markBusy(1);
    const session = window.sessionStorage;
    const setIdle = () => latest.current.state.setStatus("idle");
    try {
      if (extrasStore.isHeldForConsent()) {
        try {
          await recordingService.discardHeld();
        } catch (e) {
          console.error("[recording] the held audio was not discarded:", e);
        }
        extrasStore.reset();
      }
      // The folder deleted below must be this take's: only its "recording-stopped" can fill the key now.
      clearLastRecording(session);
      await recordingService.stopRecording(await buildSavePath());
      await finishStop(false, setIdle);

      const recoveryId = session.getItem(RECOVERY_MEETING_KEY);
      if (recoveryId) {
        try {
          await recoveryStore.deleteMeeting(recoveryId);
        } catch (e) {
          console.warn("[recording] the discarded take's recovery copy was not dropped:", e);
        }
        session.removeItem(RECOVERY_MEETING_KEY);
      }

      for (let i = 0; i < DISCARD_FOLDER_TRIES; i++) {
        const folderPath = session.getItem(LAST_RECORDING_FOLDER_KEY);
        if (folderPath) {
          // The take's identity, from the same stopped event: the back end removes only the folder
          // that recording holds now, never one a later or live recording holds under this name.
          const recordingId = session.getItem("last_recording_recording_id");
          await invoke<void>("api_discard_recording_folder", { folderPath, recordingId });
          session.removeItem(LAST_RECORDING_FOLDER_KEY);
          break;
        }
        await sleep(DISCARD_FOLDER_STEP_MS);
      }
    } catch (e) {
      console.error("Failed to discard recording:", e);
    } finally {
      stopInFlight = false;
      markBusy(-1);
    }
  }, [markBusy]);

  const stopRecording = useCallback(async () => {
    const { state: s, pathname, navigate: go } = latest.current;
    if (!s.isRecording || stoppingNow() || s.isStartingRecording) return;
    if (extrasStore.isHeldForConsent()) {
      // Nobody confirmed that everyone agreed: nothing of this take may be kept.
      await discardRecording();
      return;
    }
    usage.buttonClick("stop_recording", "sidebar");
    markBusy(1);
    s.setStatus("stopping", "Stopping recording...");
    if (pathname !== "/") go("/");
    if (stopInFlight) {
      markBusy(-1);
      return;
    }
    stopInFlight = true;
    const setIdle = () => latest.current.state.setStatus("idle");
    try {
      // The stop handler and a later discard read these keys: they must describe this take only.
      clearLastRecording(window.sessionStorage);
      let stopped = false;
      try {
        await recordingService.stopRecording(await buildSavePath());
        stopped = true;
        usage.transcriptionSuccess();
      } catch (e) {
        console.error("Failed to stop recording:", e);
      }
      // Also after a failed stop: whatever was captured is saved, or left for recovery.
      await finishStop(stopped, setIdle);
    } finally {
      stopInFlight = false;
      markBusy(-1);
    }
  }, [discardRecording, markBusy]);

  return {
    pauseRecording,
    resumeRecording,
    stopRecording,
    discardRecording,
    isPausing,
    isResuming,
    isStopping,
    isStartingRecording: state.isStartingRecording,
    isPaused: state.isPaused,
  };
}
