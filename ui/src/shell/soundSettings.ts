// "Open Sound Settings", wherever a page offers it: the desktop's sound settings open, or the
// button's place says why not and what to install. A press never ends in the console alone.
import { useCallback, useState } from "react";
import { errorText } from "../lib/errorText";
import { invoke as ipcInvoke } from "../lib/ipc";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

const PREFIX = "Failed to open system settings: ";

/** The back end's failure as a sentence of its own: "No sound settings program was found … Install pavucontrol …". */
export function soundSettingsProblem(error: unknown): string {
  const text = errorText(error).trim();
  if (!text.startsWith(PREFIX)) return text ? `The sound settings could not be opened: ${text}` : "The sound settings could not be opened.";
  const why = text.slice(PREFIX.length).trim();
  if (/^no (sound )?settings program was found/i.test(why)) return why.charAt(0).toUpperCase() + why.slice(1);
  return `The sound settings could not be opened: ${why}`;
}

/** Opens the sound settings; `problem` holds why the last press could not, until the next press. */
export function useOpenSoundSettings(tag: string, invoke: Invoke = ipcInvoke) {
  const [problem, setProblem] = useState<string | null>(null);
  const open = useCallback(async () => {
    setProblem(null);
    try {
      await invoke("open_system_settings", { preferencePane: "Privacy_Microphone" });
    } catch (e) {
      console.error(`${tag} Failed to open the sound settings:`, e);
      setProblem(soundSettingsProblem(e));
    }
  }, [invoke, tag]);
  return { open, problem };
}
