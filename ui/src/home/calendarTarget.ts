// The calendar event the next recording belongs to: set when an upcoming event is recorded from the
// sidebar, good for 120 s, and consumed by the start that reads it.
import type { CalendarTarget } from "./recordingStart";

export const CALENDAR_TARGET_TTL_MS = 120_000;

let pending: { target: CalendarTarget; at: number } | null = null;

export function setPendingCalendarTarget(target: CalendarTarget, now = Date.now()): void {
  pending = { target, at: now };
}

export function takePendingCalendarTarget(now = Date.now()): CalendarTarget | null {
  const p = pending;
  pending = null;
  if (!p || now - p.at > CALENDAR_TARGET_TTL_MS || now < p.at) return null;
  return p.target;
}
