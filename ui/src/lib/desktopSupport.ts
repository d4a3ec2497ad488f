// What this desktop offers that some settings word themselves by: a tray that shows Brisel's
// icon, and a keyring that keeps secrets. Unknown (null) until the back end answers, and when it
// cannot: the pages then say what they say everywhere.
import { useEffect, useState } from "react";
import { invoke } from "./ipc";

export interface DesktopSupport {
  tray: boolean;
  keyring: boolean;
}

export function readDesktopSupport(answer: unknown): DesktopSupport | null {
  if (!answer || typeof answer !== "object") return null;
  const { tray, keyring } = answer as Record<string, unknown>;
  return typeof tray === "boolean" && typeof keyring === "boolean" ? { tray, keyring } : null;
}

export function useDesktopSupport(): DesktopSupport | null {
  const [support, setSupport] = useState<DesktopSupport | null>(null);
  useEffect(() => {
    let live = true;
    invoke<unknown>("get_desktop_support").then(
      (answer) => live && setSupport(readDesktopSupport(answer)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return support;
}

/** Said where the tray would be: where the window goes on this desktop and how it comes back. */
export const NO_TRAY =
  "This desktop has no tray for Brisel's icon. Closing the window keeps Brisel running; start Brisel again to bring the window back.";
/** Said before the webhook form where nothing could keep a webhook's signing secret. */
export const WEBHOOKS_NEED_A_KEYRING =
  "Webhooks need a keyring to keep their signing secret, and this desktop has none (Secret Service). Start one, such as GNOME Keyring, to add a webhook.";
