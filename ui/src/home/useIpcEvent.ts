import { useEffect, useRef } from "react";
import { listen } from "../lib/ipc";

/**
 * Listens to the back-end event `name` while mounted (and `enabled`). A registration that completes
 * after unmount is removed at once; a failed registration is logged and the page goes on without it.
 */
export function useIpcEvent<T>(name: string, handler: (payload: T) => void, enabled = true): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    let gone = false;
    let unlisten: (() => void) | undefined;
    listen<T>(name, (e) => {
      if (!gone) latest.current(e.payload);
    }).then(
      (stop) => {
        if (gone) stop();
        else unlisten = stop;
      },
      (e) => console.error(`[Home] could not listen to "${name}":`, e),
    );
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [name, enabled]);
}
