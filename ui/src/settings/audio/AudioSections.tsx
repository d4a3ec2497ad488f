// The "Audio" and "More audio settings" sections of the Computer tab: the two device choices, call
// audio, where you record, and whether audio files are kept.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { Analytics } from "../../analytics/Analytics";
import { useConfig, type SelectedDevices } from "../../config/ConfigProvider";
import { callAudioService, configService, type CallAudioPermission } from "../../config/configService";
import { consentService } from "../../consent/consentService";
import { languageDisplayName } from "../../consent/consentText";
import { describeError } from "../../lib/errorText";
import { invoke } from "../../lib/ipc";
import type { ConsentSettings } from "../../recording/extras/extrasStore";
import { useRecordingState } from "../../recording/state/RecordingStateProvider";
import { ActionRow, ChoiceChipsRow, SettingsSection, ToggleRow, ValueRow } from "../kit";
import { deviceId, deviceSelectedEvent, isDisconnected, recordingPreferencesClient, type AudioDevice, type DeviceRole } from "./audioDevices";
import { DevicePicker } from "./DevicePicker";

export const REGIONS = [
  { value: "DK", label: "Danmark" },
  { value: "DE", label: "Deutschland" },
  { value: "FR", label: "France" },
] as const;

export type CallAudioState = "loading" | "hidden" | "recorded" | "open-settings" | "allow";

export function callAudioState(p: CallAudioPermission | null | undefined): CallAudioState {
  if (!p) return "loading";
  if (!p.supported || p.status === "unsupported") return "hidden";
  if (p.status === "granted") return "recorded";
  if (p.status === "denied") return "open-settings";
  return "allow";
}

export function regionDescription(s: ConsentSettings): string {
  const rule = s.strict ? "Everyone must agree before anything is kept." : "Telling people is enough.";
  return `${rule} The announcement is in ${languageDisplayName(s.language)}.`;
}

const CALL_AUDIO = "The other side of Zoom, Meet or Teams calls.";

function CallAudioRow() {
  const [permission, setPermission] = useState<CallAudioPermission | null>(null);
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    let live = true;
    const read = () =>
      callAudioService.getCallAudio().then(
        (p) => live && setPermission(p),
        (e) => console.error("[settings] Could not read the call audio permission:", e),
      );
    void read();
    window.addEventListener("focus", read);
    return () => {
      live = false;
      window.removeEventListener("focus", read);
    };
  }, []);
  const ask = async () => {
    setAsking(true);
    try {
      setPermission(await callAudioService.requestCallAudio());
    } catch (e) {
      toast.error("Could not ask for system audio access", { description: describeError(e) });
    } finally {
      setAsking(false);
    }
  };
  switch (callAudioState(permission)) {
    case "hidden":
      return null;
    case "loading":
      return <ValueRow title="Call audio" description={CALL_AUDIO} />;
    case "recorded":
      return <ValueRow title="Call audio" description={CALL_AUDIO} value="Recorded" />;
    case "allow":
      return <ActionRow title="Call audio" description={`${CALL_AUDIO} Brisel needs permission to record system audio.`} actionLabel={asking ? "Asking…" : "Allow"} onAction={() => void ask()} disabled={asking} />;
    case "open-settings":
      return (
        <ActionRow
          title="Call audio"
          description="System audio recording is off for Brisel. Turn it on in the sound settings of your desktop, then come back."
          actionLabel={asking ? "Opening…" : "Open Sound Settings"}
          onAction={() => void ask()}
          disabled={asking}
        />
      );
  }
}

function useDevices() {
  const [devices, setDevices] = useState<AudioDevice[] | null>(null);
  const [listError, setListError] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const list = useCallback(async () => {
    setRefreshing(true);
    try {
      const answer = await invoke<AudioDevice[]>("get_audio_devices");
      setDevices(Array.isArray(answer) ? answer : []);
      setListError(false);
    } catch (e) {
      console.error("[settings] Could not list audio devices:", e);
      setListError(true);
    } finally {
      setRefreshing(false);
    }
  }, []);
  useEffect(() => {
    void list();
  }, [list]);
  return { devices, listError, refreshing, list };
}

const key = (role: DeviceRole): keyof SelectedDevices => (role === "microphone" ? "micDevice" : "systemDevice");
const prefKey = (role: DeviceRole) => (role === "microphone" ? "preferred_mic_device" : "preferred_system_device");

export function AudioSections() {
  const { selectedDevices, setSelectedDevices } = useConfig();
  const { isRecording } = useRecordingState();
  const { devices, listError, refreshing, list } = useDevices();
  const [sheet, setSheet] = useState<DeviceRole | null>(null);
  const [consent, setConsent] = useState<ConsentSettings | null>(null);
  const [pendingRegion, setPendingRegion] = useState<string | null>(null);
  const [autoSave, setAutoSave] = useState<boolean | null>(null);
  // The latest selection, for choices made before a render caught up with the previous one.
  const selection = useRef(selectedDevices);
  selection.current = selectedDevices;

  useEffect(() => {
    let live = true;
    consentService.getSettings(true).then((s) => live && setConsent(s));
    configService.getRecordingPreferences().then(
      (p) => live && setAutoSave(p?.auto_save !== false),
      (e) => console.error("[settings] Could not read the recording preferences:", e),
    );
    return () => {
      live = false;
    };
  }, []);

  const choose = useCallback(
    async (role: DeviceRole, device: AudioDevice | null) => {
      setSheet(null);
      const before = selection.current;
      const id = device ? deviceId(device) : null;
      const next = { ...before, [key(role)]: id };
      selection.current = next;
      setSelectedDevices(next);
      try {
        await recordingPreferencesClient.update({ [prefKey(role)]: id });
      } catch (e) {
        selection.current = before;
        setSelectedDevices(before);
        toast.error("Could not save the device choice", { description: describeError(e) });
      }
      const other = role === "microphone" ? next.systemDevice : next.micDevice;
      const [name, properties] = deviceSelectedEvent(role, device?.name ?? null, other !== null);
      void Analytics.track(name, properties);
    },
    [setSelectedDevices],
  );

  // A chosen device that is no longer plugged in goes back to the default, never mid-recording.
  // Each choice is reset once per visit, so a refused write does not repeat without end.
  const reset = useRef(new Set<string>());
  useEffect(() => {
    for (const role of ["microphone", "system"] as const) {
      const chosen = selectedDevices[key(role)];
      if (chosen && !reset.current.has(chosen) && isDisconnected(role, chosen, devices, isRecording)) {
        reset.current.add(chosen);
        console.warn(`[settings] The chosen ${role} is not connected, using the default`);
        void choose(role, null);
      }
    }
  }, [devices, isRecording, selectedDevices, choose]);

  const chooseRegion = async (region: string) => {
    setPendingRegion(region);
    try {
      setConsent(await consentService.setRegion(region));
    } catch (e) {
      toast.error("Could not save where you record", { description: describeError(e) });
    } finally {
      setPendingRegion(null);
    }
  };

  const switchAutoSave = async (on: boolean) => {
    setAutoSave(on);
    try {
      await recordingPreferencesClient.update({ auto_save: on });
      void Analytics.track("auto_save_recording_toggled", { enabled: String(on) });
    } catch (e) {
      setAutoSave(!on);
      toast.error("Could not save this setting", { description: describeError(e) });
    }
  };

  const picker = (role: DeviceRole) => (
    <DevicePicker
      role={role}
      chosen={selectedDevices[key(role)]}
      devices={devices}
      listError={listError}
      recording={isRecording}
      refreshing={refreshing}
      open={sheet === role}
      onOpenChange={(open) => setSheet(open ? role : null)}
      onChoose={(d) => void choose(role, d)}
      onRefresh={() => void list()}
    />
  );

  return (
    <>
      <SettingsSection title="Audio">
        {picker("microphone")}
        <CallAudioRow />
        <ChoiceChipsRow
          title="Where you record"
          description={consent ? regionDescription(consent) : undefined}
          options={REGIONS}
          value={pendingRegion ?? consent?.region}
          onValueChange={(r) => void chooseRegion(r)}
          disabled={isRecording}
        />
      </SettingsSection>
      <SettingsSection title="More audio settings">
        {picker("system")}
        <ToggleRow
          title="Save audio recordings"
          description="Automatically save audio files when recording stops"
          value={autoSave ?? true}
          disabled={autoSave === null}
          onCheckedChange={(on) => void switchAutoSave(on)}
        />
      </SettingsSection>
    </>
  );
}
