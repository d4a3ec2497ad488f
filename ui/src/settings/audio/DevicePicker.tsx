// One role's device choice: a row showing the choice and a sheet listing the devices. Devices are
// locked while a recording runs.
import { RefreshCw } from "lucide-react";
import { RadioList, RowButton, TitledSheet, ValueRow } from "../kit";
import { defaultLabel, deviceId, devicesOf, pickerValue, type AudioDevice, type DeviceRole } from "./audioDevices";

const DESCRIPTIONS: Record<DeviceRole, string> = {
  microphone: "Brisel records your voice and the room from this microphone.",
  system: "The output Brisel records call audio from.",
};

export interface DevicePickerProps {
  role: DeviceRole;
  chosen: string | null;
  devices: AudioDevice[] | null;
  listError: boolean;
  recording: boolean;
  refreshing: boolean;
  open: boolean;
  onOpenChange(open: boolean): void;
  onChoose(device: AudioDevice | null): void;
  onRefresh(): void;
}

export function DevicePicker({ role, chosen, devices, listError, recording, refreshing, open, onOpenChange, onChoose, onRefresh }: DevicePickerProps) {
  const title = role === "microphone" ? "Microphone" : "System audio";
  const mine = devicesOf(role, devices ?? []);
  const options = [{ value: "", label: defaultLabel(role) }, ...mine.map((d) => ({ value: deviceId(d), label: d.name }))];
  return (
    <>
      <ValueRow title={title} description={role === "system" ? DESCRIPTIONS.system : undefined} value={pickerValue(role, chosen, devices ?? [])} onPress={() => onOpenChange(true)} />
      <TitledSheet open={open} onOpenChange={onOpenChange} title={title} description={DESCRIPTIONS[role]}>
        {recording && <p className="settings-row-description">Devices are locked while a recording is running. Stop it to change them.</p>}
        {listError && <p className="settings-row-description is-warning">Could not list audio devices. Check your system audio settings.</p>}
        <RadioList
          label={title}
          options={options}
          value={chosen ?? ""}
          disabled={recording}
          onValueChange={(value) => onChoose(value === "" ? null : (mine.find((d) => deviceId(d) === value) ?? null))}
        />
        {devices !== null && mine.length === 0 && <p className="settings-row-description">{role === "microphone" ? "No microphone found." : "No system audio device found."}</p>}
        <div className="settings-sheet-buttons">
          <button type="button" className="kit-row-button glass" onClick={onRefresh} disabled={refreshing || recording}>
            <RefreshCw size={14} className={refreshing ? "spin" : undefined} aria-hidden="true" /> Refresh
          </button>
          <RowButton label="Done" onClick={() => onOpenChange(false)} />
        </div>
      </TitledSheet>
    </>
  );
}
