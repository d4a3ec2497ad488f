// A yes-or-no question before a change that cannot be undone: the desktop's own message dialog,
// or the browser's confirm outside the desktop shell.
import { hasBridge, invoke } from "./ipc";

export interface ConfirmOptions {
  title: string;
  okLabel: string;
  cancelLabel?: string;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** True when the user pressed the OK button. */
export async function confirmAction(message: string, { title, okLabel, cancelLabel = "Cancel" }: ConfirmOptions, call: Invoke | null = hasBridge() ? invoke : null): Promise<boolean> {
  if (!call) return window.confirm(message);
  const pressed = await call<unknown>("plugin:dialog|message", { message, title, kind: "warning", okLabel, cancelLabel });
  return pressed === okLabel || pressed === "Ok" || pressed === "Yes";
}
