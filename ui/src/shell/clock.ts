import { useEffect, useRef, useState } from "react";

/** "mm:ss" below one hour, "h:mm:ss" from one hour. */
export function clockText(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  const h = Math.floor(s / 3600);
  const mm = String(Math.floor((s % 3600) / 60)).padStart(2, "0");
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
}

/** The local tick between the back end's duration updates. */
export const CLOCK_TICK_MS = 250;

/**
 * Seconds shown at `now`: the back end's last active duration, advanced by the time since it
 * arrived while the clock runs, held while paused or stopped.
 */
export function elapsedSeconds(base: number | null, baseAtMs: number, nowMs: number, running: boolean): number {
  if (base === null || !Number.isFinite(base)) return 0;
  if (!running) return base;
  return base + Math.max(0, nowMs - baseAtMs) / 1000;
}

/** The dock's elapsed seconds, re-rendered every tick while `running`. */
export function useElapsedSeconds(activeDuration: number | null, running: boolean, now: () => number = Date.now): number {
  const anchor = useRef({ base: activeDuration, at: now(), running });
  // A new duration from the back end, or a start or stop of the clock, re-anchors it; when the clock
  // stops it holds the value it showed.
  if (anchor.current.base !== activeDuration || anchor.current.running !== running) {
    anchor.current = { base: activeDuration, at: now(), running };
  }
  const [, tick] = useState(0);
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => tick((n) => n + 1), CLOCK_TICK_MS);
    return () => clearInterval(timer);
  }, [running]);
  return elapsedSeconds(anchor.current.base, anchor.current.at, now(), running);
}
