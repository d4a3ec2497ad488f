// The recording clock: one for every page that shows it (the dock, the recording screen and its
// notes, the finishing view), so that they never disagree. The recording state holds its anchor
// (`followClock` moves it as the state changes) and one shared tick advances it between the back
// end's figures.
import { useSyncExternalStore } from "react";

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

/** Where the clock stands: `base` seconds at `at` (ms), advancing from there while `running`. */
export interface ClockAnchor {
  base: number;
  at: number;
  running: boolean;
}

export const STOPPED_CLOCK: ClockAnchor = { base: 0, at: 0, running: false };

/** What the clock follows, read from the recording state. */
export interface ClockInput {
  /** The back end's active seconds (paused time excluded), or null when it has given none. */
  activeDuration: number | null;
  /** A take is under way: starting, or recording (paused or not). */
  live: boolean;
  /** The recording runs and is not paused. */
  running: boolean;
}

/** The seconds the clock shows at `nowMs`; never runs backwards when the system clock steps back. */
export function clockSeconds(clock: ClockAnchor, nowMs: number): number {
  return clock.running ? clock.base + Math.max(0, nowMs - clock.at) / 1000 : clock.base;
}

const figure = (v: number | null): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/**
 * The anchor after the state moved from `before` to `after` at `nowMs`. A new take starts at the back
 * end's figure (0 before it has one); a new figure from the back end wins over the local count;
 * pausing or stopping holds the value shown at that moment, and resuming goes on from it. Answers
 * the same object when nothing moves it.
 */
export function followClock(clock: ClockAnchor, before: ClockInput, after: ClockInput, nowMs: number): ClockAnchor {
  const duration = figure(after.activeDuration);
  if (after.live && !before.live) return { base: duration ?? 0, at: nowMs, running: after.running };
  if (duration !== null && duration !== figure(before.activeDuration)) return { base: duration, at: nowMs, running: after.running };
  if (after.running !== clock.running) return { base: clockSeconds(clock, nowMs), at: nowMs, running: after.running };
  return clock;
}

// One tick for every clock on the page, so that all of them show the same second.
const listeners = new Set<() => void>();
let tickAt = Date.now();
let timer: ReturnType<typeof setInterval> | undefined;

function subscribeTick(listener: () => void): () => void {
  listeners.add(listener);
  if (timer === undefined) {
    tickAt = Date.now();
    timer = setInterval(() => {
      tickAt = Date.now();
      for (const l of [...listeners]) l();
    }, CLOCK_TICK_MS);
  }
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0) {
      clearInterval(timer);
      timer = undefined;
    }
  };
}

const noTick = () => () => {};
const lastTick = () => tickAt;
// A held clock needs no time at all: a constant keeps the page from rendering on other clocks' ticks.
const noTime = () => 0;

/**
 * The seconds of the recording state's `clock` as every page shows them, re-rendered on the shared
 * tick while it runs.
 */
export function useRecordingClock(clock: ClockAnchor): number {
  const now = useSyncExternalStore(clock.running ? subscribeTick : noTick, clock.running ? lastTick : noTime);
  return clockSeconds(clock, now);
}
