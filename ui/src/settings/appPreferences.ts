// The application preferences record as the settings pages change it. Every change reads the
// record afresh and changes only its own field: a copy read when the page opened would write
// back a field another switch changed since.
import { invoke as shellInvoke } from "../lib/ipc";

export interface AppPreferences {
  launch_at_startup: boolean;
  always_show_hud: boolean;
  show_in_dock: boolean;
  auto_add_to_dictionary: boolean;
  auto_detect_meetings: boolean;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export async function readAppPreferences(invoke: Invoke = shellInvoke): Promise<AppPreferences> {
  return invoke<AppPreferences>("get_app_preferences");
}

/** Writes one field over the stored record; answers the record as written. */
export async function writeAppPreference<K extends keyof AppPreferences>(field: K, value: AppPreferences[K], invoke: Invoke = shellInvoke): Promise<AppPreferences> {
  const fresh = await readAppPreferences(invoke);
  const preferences = { ...fresh, [field]: value };
  await invoke("set_app_preferences", { preferences });
  return preferences;
}
