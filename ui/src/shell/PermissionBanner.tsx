// The idle dock's warning when the room or the other side of a call cannot be heard.
import { useCallback, useEffect, useState } from "react";
import { callAudioService, type CallAudioPermission } from "../config/configService";
import { useAudioDeviceCheck } from "../config/useAudioDeviceCheck";
import { describeError } from "../lib/errorText";
import { useOpenSoundSettings } from "./soundSettings";

export type CallAudioState = "loading" | "hidden" | "recorded" | "allow" | "open-settings";
export type BannerKind = "no-microphone" | "allow" | "open-settings";

export function callAudioState(permission: CallAudioPermission | null | undefined): CallAudioState {
  if (!permission) return "loading";
  if (!permission.supported || permission.status === "unsupported") return "hidden";
  switch (permission.status) {
    case "granted":
      return "recorded";
    case "denied":
      return "open-settings";
    case "notRequested":
      return "allow";
    default:
      return "hidden";
  }
}

/** Which banner shows, or null; nothing shows before the first device check has finished. */
export function bannerKind(deviceChecked: boolean, hasMicrophone: boolean, callAudio: CallAudioState): BannerKind | null {
  if (!deviceChecked) return null;
  if (!hasMicrophone) return "no-microphone";
  if (callAudio === "allow" || callAudio === "open-settings") return callAudio;
  return null;
}

export function PermissionBanner() {
  const devices = useAudioDeviceCheck();
  const [checked, setChecked] = useState(false);
  const [permission, setPermission] = useState<CallAudioPermission | null>(null);
  const [requesting, setRequesting] = useState(false);
  const [callAudioProblem, setCallAudioProblem] = useState<string | null>(null);
  const soundSettings = useOpenSoundSettings("[Layout]");

  useEffect(() => {
    if (!devices.isChecking) setChecked(true);
  }, [devices.isChecking]);

  const readCallAudio = useCallback(() => {
    callAudioService.getCallAudio().then(setPermission, (e) => console.error("Failed to read the call audio permission:", e));
  }, []);

  const { checkPermissions } = devices;
  const recheck = useCallback(() => {
    void checkPermissions();
    readCallAudio();
  }, [checkPermissions, readCallAudio]);

  useEffect(() => {
    readCallAudio();
    window.addEventListener("focus", recheck);
    return () => window.removeEventListener("focus", recheck);
  }, [readCallAudio, recheck]);

  const requestCallAudio = async () => {
    setRequesting(true);
    setCallAudioProblem(null);
    try {
      setPermission(await callAudioService.requestCallAudio());
    } catch (e) {
      console.error("Failed to request the call audio permission:", e);
      setCallAudioProblem(`System audio could not be asked for: ${describeError(e)}`);
    } finally {
      setRequesting(false);
    }
  };

  const kind = bannerKind(checked, devices.hasMicrophone, callAudioState(permission));
  if (!kind) return null;

  if (kind === "no-microphone") {
    return (
      <section className="banner glass" role="status" data-banner="no-microphone">
        <h2>No microphone available</h2>
        <p>Brisel cannot hear the room. Connect a microphone, or choose one in the sound settings of your desktop.</p>
        <div className="actions">
          <button type="button" className="pill-button" onClick={() => void soundSettings.open()}>
            Open Sound Settings
          </button>
          <button type="button" className="pill-button" onClick={recheck}>
            Recheck
          </button>
        </div>
        {soundSettings.problem && (
          <p className="banner-problem" role="alert">
            {soundSettings.problem}
          </p>
        )}
      </section>
    );
  }
  return (
    <section className="banner glass" role="status" data-banner={kind}>
      <h2>Calls will not be recorded</h2>
      <p>
        {kind === "allow"
          ? "Only the room mic is heard. Allow system audio for Brisel to capture the other side of a call."
          : "Only the room mic is heard. System audio is off for Brisel; turn it on in the sound settings of your desktop to capture the other side of a call."}
      </p>
      <div className="actions">
        <button type="button" className="pill-button" disabled={requesting} onClick={requestCallAudio}>
          {kind === "allow" ? "Allow system audio" : "Open Sound Settings"}
        </button>
        <button type="button" className="pill-button" onClick={recheck}>
          Recheck
        </button>
      </div>
      {callAudioProblem && (
        <p className="banner-problem" role="alert">
          {callAudioProblem}
        </p>
      )}
    </section>
  );
}
