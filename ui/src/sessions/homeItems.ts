// The sidebar's list, built from the timeline's sessions and the coming calendar events: sessions
// by day and month, today's remaining events inside Today, and the next days' events under
// "Coming up". Pure, so that one fixed "now" gives one list.
import { addDays, format, startOfDay } from "date-fns";
import type { TimelineSession } from "./sessionService";

export interface HomeEvent {
  key: string;
  title: string;
  start: Date;
  id?: string | null;
  source?: string | null;
  attendees: string[];
}

export type HomeItem =
  | { kind: "group"; key: string; label: string; count: number | null; foldable: boolean; folded: boolean }
  | { kind: "upcoming"; key: string; event: HomeEvent; time: string; soon: boolean }
  | { kind: "session"; key: string; session: TimelineSession; when: string; unfinished: boolean; fromWatch: boolean };

/** An event starting within this many milliseconds offers "Record". */
export const SOON_MS = 15 * 60 * 1000;
/** The next days' events shown under "Coming up". */
export const COMING_DAYS_MAX = 4;
/** Months that keep a group of their own; older ones go under "Earlier". */
const OWN_MONTHS = 3;

const time = (text: string | null | undefined): number => {
  const ms = typeof text === "string" ? Date.parse(text) : NaN;
  return Number.isNaN(ms) ? NaN : ms;
};

/** "HH:mm" today, the weekday within the week before, "d MMM" this year, else "d MMM yyyy". */
export function formatSessionWhen(date: Date, now: Date): string {
  const today = startOfDay(now);
  if (date >= today) return format(date, "HH:mm");
  if (date >= addDays(today, -7)) return format(date, "EEE");
  if (date.getFullYear() === now.getFullYear()) return format(date, "d MMM");
  return format(date, "d MMM yyyy");
}

/** The calendar's merged events as the list keeps them; unreadable starts are left out. */
export function toHomeEvents(events: readonly { summary?: string | null; start?: string | null; id?: string | null; source?: string | null; attendees?: readonly string[] }[]): HomeEvent[] {
  const out: HomeEvent[] = [];
  events.forEach((e, i) => {
    const ms = time(e.start);
    if (Number.isNaN(ms)) return;
    out.push({ key: `${e.start}-${i}`, title: String(e.summary ?? ""), start: new Date(ms), id: e.id ?? null, source: e.source ?? null, attendees: [...(e.attendees ?? [])] });
  });
  return out;
}

const isWatch = (s: TimelineSession) => (s.source ?? "").trim().toLowerCase() === "watch" || s.status === "watch";

export function buildHomeItems(sessions: readonly TimelineSession[], events: readonly HomeEvent[], now: Date, unfolded: readonly string[]): HomeItem[] {
  const today = startOfDay(now);
  const yesterday = addDays(today, -1);
  const lastWeek = addDays(yesterday, -6);
  const tomorrow = addDays(today, 1);

  const buckets = new Map<string, TimelineSession[]>();
  const months: string[] = [];
  const put = (key: string, s: TimelineSession) => {
    const list = buckets.get(key);
    if (list) list.push(s);
    else buckets.set(key, [s]);
  };
  for (const s of sessions) {
    const ms = time(s.startedAt);
    // A session without a readable start cannot be placed by day; it waits with the oldest.
    if (Number.isNaN(ms)) {
      put("earlier", s);
      continue;
    }
    const at = new Date(ms);
    if (at >= today) put("today", s);
    else if (at >= yesterday) put("yesterday", s);
    else if (at >= lastWeek) put("lastweek", s);
    else {
      const month = format(at, "yyyy-MM");
      if (!months.includes(month)) months.push(month);
      put(months.indexOf(month) < OWN_MONTHS ? month : "earlier", s);
    }
  }

  const byStart = (a: HomeEvent, b: HomeEvent) => a.start.getTime() - b.start.getTime();
  const laterToday = events.filter((e) => e.start > now && e.start < tomorrow).sort(byStart);
  const comingDays = events.filter((e) => e.start >= tomorrow).sort(byStart).slice(0, COMING_DAYS_MAX);

  const monthLabel = (key: string) => {
    const [y, m] = key.split("-").map(Number);
    const d = new Date(y, m - 1, 1);
    return format(d, y === now.getFullYear() ? "MMMM" : "MMMM yyyy");
  };
  const groups: { key: string; label: string; foldable: boolean }[] = [
    { key: "today", label: "Today", foldable: false },
    { key: "yesterday", label: "Yesterday", foldable: false },
    { key: "lastweek", label: "Last week", foldable: false },
    ...months.slice(0, OWN_MONTHS).map((key) => ({ key, label: monthLabel(key), foldable: true })),
    { key: "earlier", label: "Earlier", foldable: true },
  ];

  const items: HomeItem[] = [];
  const comingUp = () => {
    if (comingDays.length === 0) return;
    items.push({ kind: "group", key: "comingup", label: "Coming up", count: null, foldable: false, folded: false });
    for (const e of comingDays) items.push({ kind: "upcoming", key: `up-${e.key}`, event: e, time: format(e.start, "EEE HH:mm"), soon: false });
  };

  for (const g of groups) {
    const list = buckets.get(g.key) ?? [];
    const isToday = g.key === "today";
    if (list.length > 0 || (isToday && laterToday.length > 0)) {
      const folded = g.foldable && !unfolded.includes(g.key);
      items.push({ kind: "group", key: g.key, label: g.label, count: isToday ? null : list.length, foldable: g.foldable, folded });
      if (isToday) {
        for (const e of laterToday) {
          items.push({ kind: "upcoming", key: `up-${e.key}`, event: e, time: format(e.start, "HH:mm"), soon: e.start.getTime() - now.getTime() <= SOON_MS });
        }
      }
      if (!folded) {
        for (const s of list) {
          const ms = time(s.startedAt);
          items.push({
            kind: "session",
            key: `s-${s.id}`,
            session: s,
            when: Number.isNaN(ms) ? "" : formatSessionWhen(new Date(ms), now),
            unfinished: s.status === "partial",
            fromWatch: isWatch(s),
          });
        }
      }
    }
    if (isToday) comingUp();
  }
  return items;
}

// --- Fold state ---------------------------------------------------------------------------------

export const HOME_UI_KEY = "brisel.home.ui";

export interface HomeUiPrefs {
  unfolded: string[];
}

type Store = Pick<Storage, "getItem" | "setItem">;

export function loadHomeUiPrefs(storage: Store): HomeUiPrefs {
  const defaults: HomeUiPrefs = { unfolded: [] };
  try {
    const raw = storage.getItem(HOME_UI_KEY);
    if (!raw) return defaults;
    const parsed = JSON.parse(raw) as Partial<HomeUiPrefs>;
    if (!parsed || typeof parsed !== "object") return defaults;
    const merged = { ...defaults, ...parsed };
    return { ...merged, unfolded: Array.isArray(merged.unfolded) ? merged.unfolded.filter((k) => typeof k === "string") : [] };
  } catch {
    return defaults;
  }
}

export function saveHomeUiPrefs(storage: Store, prefs: HomeUiPrefs): void {
  try {
    storage.setItem(HOME_UI_KEY, JSON.stringify(prefs));
  } catch (e) {
    console.warn("[IosHome] fold state not stored:", e);
  }
}

/** The fold state after the group `key` was toggled. */
export function toggleUnfolded(prefs: HomeUiPrefs, key: string): HomeUiPrefs {
  return { ...prefs, unfolded: prefs.unfolded.includes(key) ? prefs.unfolded.filter((k) => k !== key) : [...prefs.unfolded, key] };
}

// --- Download summary ---------------------------------------------------------------------------

export type Engine = "whisper" | "parakeet";
export interface DownloadSummaryEntry {
  engine: Engine;
  model: string;
  percent: number;
}
export type DownloadSummary = Readonly<Record<string, DownloadSummaryEntry>>;

export type DownloadAction =
  | { type: "progress"; engine: Engine; model: string; progress: unknown; status?: unknown }
  | { type: "end"; engine: Engine; model?: unknown };

export function downloadSummaryReducer(state: DownloadSummary, action: DownloadAction): DownloadSummary {
  if (action.type === "progress") {
    const key = `${action.engine}:${action.model}`;
    const progress = typeof action.progress === "number" && Number.isFinite(action.progress) ? action.progress : 0;
    if (progress >= 100 || action.status === "completed" || action.status === "cancelled") {
      if (!(key in state)) return state;
      const next = { ...state };
      delete next[key];
      return next;
    }
    return { ...state, [key]: { engine: action.engine, model: action.model, percent: Math.min(99, Math.max(0, Math.round(progress))) } };
  }
  const model = typeof action.model === "string" && action.model !== "" ? action.model : null;
  const next: Record<string, DownloadSummaryEntry> = {};
  let changed = false;
  for (const [k, v] of Object.entries(state)) {
    if (v.engine === action.engine && (model === null || v.model === model)) changed = true;
    else next[k] = v;
  }
  return changed ? next : state;
}

/** The download furthest behind, or null when none runs. */
export function slowestDownload(state: DownloadSummary): DownloadSummaryEntry | null {
  let low: DownloadSummaryEntry | null = null;
  for (const v of Object.values(state)) if (!low || v.percent < low.percent) low = v;
  return low;
}

// --- Search results -----------------------------------------------------------------------------

export interface SearchHit {
  meetingId: string;
  lineId: string;
  title: string;
  startedAt: string;
  text: string;
}

export interface SearchResult {
  key: string;
  meetingId: string;
  lineId: string | null;
  title: string;
  startedAt: string;
  text: string | null;
}

/** The most meetings listed for their title alone: a word in many titles must not list the library. */
export const MAX_TITLE_RESULTS = 100;

/** Every hit, then the sessions (at most MAX_TITLE_RESULTS) whose title holds the query and that have no hit. */
export function searchResults(query: string, hits: readonly SearchHit[], sessions: readonly TimelineSession[]): SearchResult[] {
  return joinResults(hits, titleFinder(sessions)(query));
}

/** Every hit, then the first MAX_TITLE_RESULTS of `titled` (in their order) that have no hit. */
export function joinResults(hits: readonly SearchHit[], titled: readonly TimelineSession[]): SearchResult[] {
  const out: SearchResult[] = hits.map((h) => ({ key: `${h.meetingId}-${h.lineId}`, meetingId: h.meetingId, lineId: h.lineId, title: h.title, startedAt: h.startedAt, text: h.text }));
  const hit = new Set(hits.map((h) => h.meetingId));
  let titles = 0;
  for (const s of titled) {
    if (titles >= MAX_TITLE_RESULTS) break;
    if (!hit.has(s.id)) {
      out.push({ key: `title-${s.id}`, meetingId: s.id, lineId: null, title: s.title, startedAt: s.startedAt, text: null });
      titles++;
    }
  }
  return out;
}

/** The texts whose title matches a finder keeps: a few, as a user types and takes keys back. */
const FOUND_KEPT = 8;

/**
 * Answers, for a query, the sessions (in the library's order) whose title holds it, ignoring
 * case. Made once per library: the titles are lowered once, and a query that holds the one asked
 * before is looked for only among that one's matches (a title holding "budg" holds "bud"), so
 * that a key typed into a large library reads a few titles rather than all of them.
 */
export function titleFinder(sessions: readonly TimelineSession[]): (query: string) => readonly TimelineSession[] {
  const lowered = sessions.map((s) => (s.title ?? "").toLowerCase());
  type Found = { q: string; at: readonly number[]; sessions: readonly TimelineSession[] };
  const found = new Map<string, Found>();
  let last: Found | null = null;
  return (query) => {
    const q = query.trim().toLowerCase();
    if (q === "") return [];
    let these = found.get(q);
    if (!these) {
      const at: number[] = [];
      if (last && q.includes(last.q)) for (const i of last.at) lowered[i].includes(q) && at.push(i);
      else lowered.forEach((t, i) => t.includes(q) && at.push(i));
      these = { q, at, sessions: at.map((i) => sessions[i]) };
      found.set(q, these);
      if (found.size > FOUND_KEPT) found.delete(found.keys().next().value as string);
    }
    last = these;
    return these.sessions;
  };
}

/** How many lines the search matched in all, and in how many meetings, beyond the first ones it answered. */
export interface SearchCounts {
  total: number;
  meetings: number;
}

/** The most lines the search answers at once; a full page means more may have matched. */
export const SEARCH_PAGE_LINES = 100;

/**
 * "<n> of <m> meetings": distinct meetings among the results, of all sessions. When more lines
 * matched than were answered, it says how many, so that the first ones are not taken for all;
 * until that count has come, that it is counting.
 */
export function searchHeader(results: readonly SearchResult[], sessionCount: number, counts?: SearchCounts | null, shownLines = 0, counting = false): string {
  if (counting) return `counting… · the first ${shownLines} shown`;
  if (counts && counts.total > shownLines) {
    return `${counts.total} lines in ${counts.meetings} of ${sessionCount} meetings · the first ${shownLines} shown`;
  }
  return `${new Set(results.map((r) => r.meetingId)).size} of ${sessionCount} meetings`;
}

/** The search command's answer, with its counts when it gives them. */
export function readSearchAnswer(answer: unknown): { hits: SearchHit[]; counts: SearchCounts | null } {
  if (Array.isArray(answer)) return { hits: answer as SearchHit[], counts: null };
  const a = (answer ?? {}) as { moments?: unknown; total?: unknown; meetings?: unknown };
  const hits = Array.isArray(a.moments) ? (a.moments as SearchHit[]) : [];
  return { hits, counts: readSearchCounts(a) };
}

/** The counts command's answer, or null when it gives none. */
export function readSearchCounts(answer: unknown): SearchCounts | null {
  const a = (answer ?? {}) as { total?: unknown; meetings?: unknown };
  return typeof a.total === "number" && typeof a.meetings === "number" ? { total: a.total, meetings: a.meetings } : null;
}

/** Where a result opens: the meeting, or its transcript at the line. */
export function resultPath(r: Pick<SearchResult, "meetingId" | "lineId">): string {
  const base = `/meeting-details?id=${encodeURIComponent(r.meetingId)}`;
  return r.lineId ? `${base}&tab=transcript&line=${encodeURIComponent(r.lineId)}` : base;
}
