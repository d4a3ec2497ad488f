import { useEffect, useRef } from "react";

/** Subscribes `handler` to the window event `name` for the life of the component. */
export function useWindowEvent<E extends Event = Event>(name: string, handler: (e: E) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const listener = (e: Event) => latest.current(e as E);
    window.addEventListener(name, listener);
    return () => window.removeEventListener(name, listener);
  }, [name]);
}
