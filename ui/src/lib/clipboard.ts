// Page scripts cannot reach the clipboard (the desktop shell turns that off): Copy buttons write
// through the back end.
import { invoke } from "./ipc";

export async function writeClipboardText(text: string): Promise<void> {
  await invoke("write_clipboard_text", { text });
}
