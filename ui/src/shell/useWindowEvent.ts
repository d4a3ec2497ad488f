import { useLayoutEffect, useRef } from "react";

/**
 * Subscribes `handler` to the window event `name` for the life of the component. The listener is
 * attached while the component is committed, before the page can handle any input: another part
 * of the page shown in the same commit (the dock's Record) may dispatch the event at once, and a
 * listener attached later, after paint, would miss it.
 */
export function useWindowEvent<E extends Event = Event>(name: string, handler: (e: E) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useLayoutEffect(() => {
    const listener = (e: Event) => latest.current(e as E);
    window.addEventListener(name, listener);
    return () => window.removeEventListener(name, listener);
  }, [name]);
}
