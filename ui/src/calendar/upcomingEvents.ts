// One list of coming events from the three calendar sources. The same meeting is often in two of
// them (an invitation accepted in Google that the Mac's calendar also shows): events whose titles
// match, ignoring case and spacing, and that start in the same minute are one event.
import {
  appleCalendarService,
  googleCalendarService,
  microsoftCalendarService,
  type CalendarSource,
  type UpcomingEvent,
} from "./calendarServices";

export interface MergedEvent extends UpcomingEvent {
  source: CalendarSource;
  /** Every source that had the event, the first one first. */
  sources: CalendarSource[];
  /** The other sources' identifiers of the same event. */
  alsoIds: string[];
}

type Fetch = (limit: number) => Promise<unknown>;

/** Milliseconds since 1970 of an event time, or null when it cannot be read. */
export function eventTime(text: unknown): number | null {
  if (typeof text !== "string" || text.trim() === "") return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

function mergeKey(event: UpcomingEvent): string {
  const title = String(event.summary ?? "").trim().toLowerCase().replace(/\s+/g, " ");
  const ms = eventTime(event.start);
  return `${title}|${ms === null ? String(event.start) : Math.floor(ms / 60_000)}`;
}

function absorb(kept: MergedEvent, later: MergedEvent): void {
  for (const id of [later.id, ...later.alsoIds]) {
    if (id !== kept.id && !kept.alsoIds.includes(id)) kept.alsoIds.push(id);
  }
  for (const source of later.sources) if (!kept.sources.includes(source)) kept.sources.push(source);
  if (!kept.calendar_link && later.calendar_link) kept.calendar_link = later.calendar_link;
  if (!kept.meeting_link && later.meeting_link) kept.meeting_link = later.meeting_link;
  if (!kept.location && later.location) kept.location = later.location;
  const known = new Set(kept.attendees.map((a) => a.toLowerCase()));
  for (const a of later.attendees) {
    if (known.has(a.toLowerCase())) continue;
    known.add(a.toLowerCase());
    kept.attendees.push(a);
  }
}

/** Merges the sources' lists (in the order Mac, Google, Microsoft) and sorts by start, earliest first. */
export function mergeUpcomingEvents(lists: Record<CalendarSource, unknown>): MergedEvent[] {
  const tagged: MergedEvent[] = [];
  for (const source of ["apple", "google", "microsoft"] as const) {
    const list = lists[source];
    if (!Array.isArray(list)) continue;
    for (const e of list as UpcomingEvent[]) {
      if (!e || typeof e !== "object") continue;
      tagged.push({ ...e, attendees: Array.isArray(e.attendees) ? e.attendees.filter((a): a is string => typeof a === "string") : [], source, sources: [source], alsoIds: [] });
    }
  }
  const kept = new Map<string, MergedEvent>();
  for (const e of tagged) {
    const key = mergeKey(e);
    const first = kept.get(key);
    if (first) absorb(first, e);
    else kept.set(key, e);
  }
  // An unreadable start sorts last; the sort is stable, so such events keep their order.
  const at = (e: MergedEvent) => eventTime(e.start) ?? Number.POSITIVE_INFINITY;
  return [...kept.values()].sort((a, b) => at(a) - at(b));
}

/** Asks the three sources at once; a source that fails contributes nothing. */
export async function fetchUpcomingEvents(
  limit: number,
  sources: Record<CalendarSource, Fetch> = {
    apple: appleCalendarService.getUpcomingEvents,
    google: googleCalendarService.getUpcomingEvents,
    microsoft: microsoftCalendarService.getUpcomingEvents,
  },
): Promise<MergedEvent[]> {
  const [apple, google, microsoft] = await Promise.all(
    (["apple", "google", "microsoft"] as const).map((s) => sources[s](limit).catch(() => [])),
  );
  return mergeUpcomingEvents({ apple, google, microsoft });
}

/** The merged coming events, up to `limit` per source. */
export const upcomingEvents = (limit: number): Promise<MergedEvent[]> => fetchUpcomingEvents(limit);
