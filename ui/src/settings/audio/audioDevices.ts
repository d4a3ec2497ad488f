// The audio devices as the settings show them: identifiers, the picker row's value, the usage
// report's device category, and which stored choice no longer names a connected device.
import { invoke } from "../../lib/ipc";
import type { RecordingPreferences } from "../../config/configService";

export type DeviceRole = "microphone" | "system";

export interface AudioDevice {
  name: string;
  device_type: "Input" | "Output" | string;
}

const typeOf = (role: DeviceRole) => (role === "microphone" ? "Input" : "Output");

/** The identifier a choice is stored under: "{name} ({device_type in lower case})". */
export function deviceId(d: AudioDevice): string {
  return `${d.name} (${d.device_type.toLowerCase()})`;
}

export function devicesOf(role: DeviceRole, devices: readonly AudioDevice[]): AudioDevice[] {
  return devices.filter((d) => d?.device_type === typeOf(role));
}

export function defaultLabel(role: DeviceRole): string {
  return role === "microphone" ? "Default microphone" : "Default system audio";
}

/** The picker row's value: the choice without its kind, the only device, or the default. */
export function pickerValue(role: DeviceRole, chosen: string | null, devices: readonly AudioDevice[]): string {
  if (chosen) return chosen.replace(/ \((input|output)\)$/, "");
  const mine = devicesOf(role, devices);
  return mine.length === 1 ? mine[0].name : defaultLabel(role);
}

const BLUETOOTH_MARKS = ["airpods", "bluetooth", "wireless", "wh-", "bt "];

export function deviceCategory(name: string | null): string {
  if (name === null) return "default";
  const lower = name.toLowerCase();
  if (lower.includes("airpods")) return "airpods";
  if (BLUETOOTH_MARKS.slice(1).some((m) => lower.includes(m))) return "bluetooth";
  return "wired";
}

export function isBluetooth(name: string | null): boolean {
  return name !== null && BLUETOOTH_MARKS.some((m) => name.toLowerCase().includes(m));
}

/** The usage event of a device choice; `name` is null for the default entry. */
export function deviceSelectedEvent(role: DeviceRole, name: string | null, otherChosen: boolean): [string, Record<string, string>] {
  const common = { device_category: deviceCategory(name), is_bluetooth: String(isBluetooth(name)) };
  return role === "microphone"
    ? ["microphone_selected", { ...common, has_system_audio: String(otherChosen) }]
    : ["system_audio_selected", { ...common, has_microphone: String(otherChosen) }];
}

/**
 * Whether a stored choice must go back to the default: only with the list loaded, no recording
 * running, and at least one device of the role listed (an empty list says nothing about one device).
 */
export function isDisconnected(role: DeviceRole, chosen: string | null, devices: readonly AudioDevice[] | null, recording: boolean): boolean {
  if (!chosen || devices === null || recording) return false;
  const mine = devicesOf(role, devices);
  return mine.length > 0 && !mine.some((d) => deviceId(d) === chosen);
}

/** Reads the stored record afresh and writes it back with only `change` applied. */
export const recordingPreferencesClient = {
  async update(change: Partial<RecordingPreferences>): Promise<RecordingPreferences> {
    const current = await invoke<RecordingPreferences>("get_recording_preferences");
    const preferences = { ...current, ...change };
    await invoke("set_recording_preferences", { preferences });
    return preferences;
  },
};
