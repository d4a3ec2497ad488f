// Whether any microphone and any output (for system audio) is listed.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../lib/errorText";
import { invoke } from "../lib/ipc";

export interface AudioDeviceCheck {
  hasMicrophone: boolean;
  hasSystemAudio: boolean;
  isChecking: boolean;
  error: string | null;
  checkPermissions(): Promise<void>;
  requestPermissions(): Promise<void>;
}

interface AudioDevice {
  name?: string;
  device_type?: string;
}

/** How long after a request the devices are listed again, once the system's prompt had its turn. */
export const RECHECK_AFTER_REQUEST_MS = 1000;

export function useAudioDeviceCheck(): AudioDeviceCheck {
  const [state, setState] = useState({ hasMicrophone: false, hasSystemAudio: false, isChecking: true, error: null as string | null });
  const live = useRef(true);
  // Checks can overlap (a focus during a recheck); only the latest one may write.
  const latest = useRef(0);

  const checkPermissions = useCallback(async () => {
    const mine = ++latest.current;
    setState((s) => ({ ...s, isChecking: true }));
    try {
      const devices = await invoke<AudioDevice[]>("get_audio_devices");
      const list = Array.isArray(devices) ? devices : [];
      if (!live.current || mine !== latest.current) return;
      setState({
        hasMicrophone: list.some((d) => d?.device_type === "Input"),
        hasSystemAudio: list.some((d) => d?.device_type === "Output"),
        isChecking: false,
        error: null,
      });
    } catch (e) {
      console.error("Failed to check audio permissions:", e);
      if (!live.current || mine !== latest.current) return;
      setState({ hasMicrophone: false, hasSystemAudio: false, isChecking: false, error: errorText(e) || "Failed to check permissions" });
    }
  }, []);

  const requestPermissions = useCallback(async () => {
    // Listing the devices is what makes the system ask for microphone access.
    await invoke("get_audio_devices").catch(() => {});
    await new Promise((r) => setTimeout(r, RECHECK_AFTER_REQUEST_MS));
    if (live.current) await checkPermissions();
  }, [checkPermissions]);

  useEffect(() => {
    live.current = true;
    void checkPermissions();
    return () => {
      live.current = false;
    };
  }, [checkPermissions]);

  return { ...state, checkPermissions, requestPermissions };
}

