// What the back end tells once about the program's own state (a settings file it cannot read,
// a copy running without making sure it is the only one): taken when the window starts and
// whenever the back end adds one, each shown until the user closes it.
import { useCallback, useEffect } from "react";
import { toast } from "sonner";
import { useIpcEvent } from "../home/useIpcEvent";
import { invoke } from "../lib/ipc";

export interface AppNotice {
  kind: string;
  about: string;
  title: string;
  text: string;
}

// The notices shown so far in this window, by kind: those of one kind share one toast, so that a
// run with several settings files that cannot be read says so once.
const shown = new Map<string, AppNotice[]>();

/** The toast of a notice's kind: the first one's title, and every one's text below it. */
export function showAppNotice(n: AppNotice): void {
  const same = shown.get(n.kind) ?? [];
  if (!same.some((m) => m.about === n.about)) same.push(n);
  shown.set(n.kind, same);
  const title = same.length > 1 && n.kind === "settings-unreadable" ? "Some settings files cannot be read" : same[0].title;
  toast.warning(title, { id: `app-notice:${n.kind}`, description: same.map((m) => m.text).join("\n\n"), duration: Infinity });
}

export function AppNotices() {
  const take = useCallback(() => {
    invoke<AppNotice[]>("take_app_notices").then(
      (notices) => {
        for (const n of notices ?? []) showAppNotice(n);
      },
      (e) => console.warn("[notices] not read:", e),
    );
  }, []);
  useEffect(take, [take]);
  useIpcEvent("app-notice", take);
  return null;
}
