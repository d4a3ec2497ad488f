// The calendar event the next recording belongs to: set when an upcoming event is recorded from the
// sidebar, good for 120 s, and consumed by the start that reads it.
import { CALENDAR_SOURCES, type CalendarSource } from "../calendar/calendarServices";
import type { MergedEvent } from "../calendar/upcomingEvents";

export const CALENDAR_TARGET_TTL_MS = 120_000;

/** What a start is handed: the event's identity, its title and who was invited. */
export interface CalendarTarget {
  id?: string | null;
  source?: string | null;
  title?: string | null;
  attendees?: readonly string[];
}

/** The calendar event to link, when the target names one with a known source. */
export function calendarEventOf(target: CalendarTarget | null): { id: string; source: string } | null {
  if (!target?.id || !target.source || !(CALENDAR_SOURCES as readonly string[]).includes(target.source)) return null;
  return { id: target.id, source: target.source };
}

const TITLE_MAX = 120;
const ATTENDEES_MAX = 8;
const ATTENDEE_NAME_MAX = 40;

/** What an upcoming event hands to the recording that is started for it. */
export interface CalendarHandoff extends CalendarTarget {
  /** Both set, or both null. */
  id: string | null;
  source: CalendarSource | null;
  title: string;
  start: string;
  attendees: string[];
}

let pending: { target: CalendarTarget; at: number } | null = null;

/** At most `n` code points of `text` (a character outside the basic plane is never split). */
const codePoints = (text: string, n: number) => Array.from(text).slice(0, n).join("");

export function handoffFromEvent(event: Pick<MergedEvent, "id" | "source" | "summary" | "start" | "attendees">): CalendarHandoff {
  const id = typeof event.id === "string" && event.id !== "" ? event.id : null;
  const source = CALENDAR_SOURCES.includes(event.source) ? event.source : null;
  const linked = id !== null && source !== null;
  const attendees = (Array.isArray(event.attendees) ? event.attendees : [])
    .filter((a): a is string => typeof a === "string" && a.trim() !== "")
    .slice(0, ATTENDEES_MAX)
    .map((a) => codePoints(a.trim(), ATTENDEE_NAME_MAX));
  return {
    id: linked ? id : null,
    source: linked ? source : null,
    title: codePoints(String(event.summary ?? "").trim(), TITLE_MAX),
    start: String(event.start ?? ""),
    attendees,
  };
}

/** Keeps the target with the time it was set; null clears it. */
export function setPendingCalendarTarget(target: CalendarTarget | null, now = Date.now()): void {
  pending = target ? { target, at: now } : null;
}

function fresh(now: number): CalendarTarget | null {
  if (!pending || now - pending.at > CALENDAR_TARGET_TTL_MS || now < pending.at) return null;
  return pending.target;
}

/** The target, cleared; null when none was set in the last 120 s. */
export function takePendingCalendarTarget(now = Date.now()): CalendarTarget | null {
  const target = fresh(now);
  pending = null;
  return target;
}

/** The target without clearing it, under the same age rule. */
export function peekPendingCalendarTarget(now = Date.now()): CalendarTarget | null {
  return fresh(now);
}

/** The recording's title, the event to link and its attendees, from the target or the fallback. */
export function recordingTitleAndEvent(
  target: CalendarTarget | null,
  fallbackTitle: string,
): { title: string; calendarEvent: { id: string; source: string } | null; attendees: string[] } {
  if (!target) return { title: fallbackTitle, calendarEvent: null, attendees: [] };
  return {
    title: target.title?.trim() || fallbackTitle,
    calendarEvent: calendarEventOf(target),
    attendees: [...(target.attendees ?? [])],
  };
}
