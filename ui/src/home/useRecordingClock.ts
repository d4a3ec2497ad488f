import { useEffect, useRef, useState } from "react";

/**
 * The recording's active seconds: the recording state's value, advanced locally every 250 ms while
 * running and frozen while paused. A new value from the recording state re-anchors the clock.
 */
export function useRecordingClock(activeDuration: number | null, running: boolean): number {
  const anchor = useRef({ base: activeDuration ?? 0, at: Date.now() });
  const [, tick] = useState(0);
  const lastSeen = useRef(activeDuration);
  const wasRunning = useRef(running);

  if (lastSeen.current !== activeDuration && activeDuration !== null) {
    anchor.current = { base: activeDuration, at: Date.now() };
  }
  lastSeen.current = activeDuration;
  if (wasRunning.current !== running) {
    // Freeze (or restart) at the value shown now.
    const shown = anchor.current.base + (wasRunning.current ? (Date.now() - anchor.current.at) / 1000 : 0);
    anchor.current = { base: shown, at: Date.now() };
    wasRunning.current = running;
  }

  useEffect(() => {
    if (!running) return;
    const id = setInterval(() => tick((n) => n + 1), 250);
    return () => clearInterval(id);
  }, [running]);

  const { base, at } = anchor.current;
  return running ? base + Math.max(0, Date.now() - at) / 1000 : base;
}
