import { describe, expect, it } from "vitest";
import {
  buildHomeItems,
  downloadSummaryReducer,
  formatSessionWhen,
  loadHomeUiPrefs,
  saveHomeUiPrefs,
  searchHeader,
  searchResults,
  slowestDownload,
  titleFinder,
  toggleUnfolded,
  type DownloadSummary,
  type HomeEvent,
  type HomeItem,
} from "../../src/sessions/homeItems";
import type { TimelineSession } from "../../src/sessions/sessionService";
import { memoryStorage } from "../shell/support";

// Fixed local "now": Friday 20 March 2026, 13:56.
const at = (y: number, m: number, d: number, h = 10, min = 0) => new Date(y, m - 1, d, h, min);
const NOW = at(2026, 3, 20, 13, 56);
const session = (id: string, start: Date, extra: Partial<TimelineSession> = {}): TimelineSession => ({ id, title: `Meeting ${id}`, startedAt: start.toISOString(), ...extra });
const event = (key: string, start: Date): HomeEvent => ({ key, title: `Event ${key}`, start, attendees: [] });
const outline = (items: HomeItem[]) =>
  items.map((i) => (i.kind === "group" ? `[${i.label}${i.count === null ? "" : ` ${i.count}`}${i.folded ? " folded" : ""}]` : i.kind === "session" ? i.session.id : `${i.event.key}@${i.time}${i.soon ? " Record" : ""}`));

describe("formatSessionWhen", () => {
  it.each([
    [at(2026, 3, 20, 0, 0), "00:00"],
    [at(2026, 3, 19, 23, 59), "Thu"],
    [at(2026, 3, 13, 0, 0), "Fri"],
    [at(2026, 3, 12, 23, 59), "12 Mar"],
    [at(2025, 12, 31, 9, 0), "31 Dec 2025"],
  ])("%s reads %s", (date, text) => expect(formatSessionWhen(date, NOW)).toBe(text));
});

describe("buildHomeItems", () => {
  it("groups by day, then by the first three months met, the rest under Earlier", () => {
    const sessions = [
      session("today", at(2026, 3, 20, 9)),
      session("yday", at(2026, 3, 19)),
      session("week", at(2026, 3, 14)),
      session("eight", at(2026, 3, 12)), // eight days ago, this month: the month's group, not Last week
      session("feb", at(2026, 2, 3)),
      session("jan", at(2026, 1, 3)),
      session("dec", at(2025, 12, 3)),
      session("nov", at(2025, 11, 3)),
      session("oct", at(2025, 10, 3)),
    ];
    expect(outline(buildHomeItems(sessions, [], NOW, ["2026-03", "earlier"]))).toEqual([
      "[Today]", "today", "[Yesterday 1]", "yday", "[Last week 1]", "week",
      "[March 1]", "eight", "[February 1 folded]", "[January 1 folded]", "[Earlier 3]", "dec", "nov", "oct",
    ]);
  });

  it("labels months of another year with the year", () => {
    const items = buildHomeItems([session("a", at(2025, 11, 3))], [], NOW, []);
    expect(outline(items)).toEqual(["[November 2025 1 folded]"]);
  });

  it.each([
    [at(2026, 3, 20, 13, 56), true],
    [at(2026, 3, 20, 13, 54), false],
  ])("an event at 14:10 offers Record when it is %s: %s", (now, soon) => {
    const items = buildHomeItems([], [event("e", at(2026, 3, 20, 14, 10))], now, []);
    expect(outline(items)).toEqual(["[Today]", `e@14:10${soon ? " Record" : ""}`]);
  });

  it("puts Coming up first when nothing is left today, with at most four events by start", () => {
    const events = [5, 1, 3, 2, 4].map((d) => event(`d${d}`, at(2026, 3, 20 + d, 9)));
    const past = event("gone", at(2026, 3, 20, 9));
    const items = buildHomeItems([session("y", at(2026, 3, 19))], [...events, past], NOW, []);
    expect(outline(items)).toEqual(["[Coming up]", "d1@Sat 09:00", "d2@Sun 09:00", "d3@Mon 09:00", "d4@Tue 09:00", "[Yesterday 1]", "y"]);
  });

  it("marks unfinished and watch sessions", () => {
    const items = buildHomeItems(
      [session("p", at(2026, 3, 20, 9), { status: "partial" }), session("w", at(2026, 3, 20, 8), { source: " Watch " }), session("x", at(2026, 3, 20, 7), { status: "watch" })],
      [],
      NOW,
      [],
    ).filter((i) => i.kind === "session");
    expect(items.map((i) => i.kind === "session" && [i.session.id, i.unfinished, i.fromWatch, i.when])).toEqual([
      ["p", true, false, "09:00"],
      ["w", false, true, "08:00"],
      ["x", false, true, "07:00"],
    ]);
  });
});

describe("fold state", () => {
  it("is stored and restored, and unreadable values give the defaults", () => {
    const storage = memoryStorage();
    expect(loadHomeUiPrefs(storage)).toEqual({ unfolded: [] });
    saveHomeUiPrefs(storage, toggleUnfolded(toggleUnfolded(loadHomeUiPrefs(storage), "2026-02"), "earlier"));
    expect(loadHomeUiPrefs(storage)).toEqual({ unfolded: ["2026-02", "earlier"] });
    saveHomeUiPrefs(storage, toggleUnfolded(loadHomeUiPrefs(storage), "2026-02"));
    expect(loadHomeUiPrefs(storage).unfolded).toEqual(["earlier"]);
    for (const bad of ["{", "null", '{"unfolded": 3}']) {
      storage.setItem("brisel.home.ui", bad);
      expect(loadHomeUiPrefs(storage)).toEqual({ unfolded: [] });
    }
  });
});

describe("download summary", () => {
  it("keeps the slowest download, clamped below 100, until its end event", () => {
    let s: DownloadSummary = {};
    s = downloadSummaryReducer(s, { type: "progress", engine: "whisper", model: "base", progress: 42.6 });
    s = downloadSummaryReducer(s, { type: "progress", engine: "parakeet", model: "v3", progress: 12 });
    expect(slowestDownload(s)).toEqual({ engine: "parakeet", model: "v3", percent: 12 });
    s = downloadSummaryReducer(s, { type: "progress", engine: "parakeet", model: "v3", progress: 50, status: "cancelled" });
    expect(slowestDownload(s)?.percent).toBe(43);
    s = downloadSummaryReducer(s, { type: "progress", engine: "whisper", model: "small", progress: -5 });
    expect(slowestDownload(s)).toEqual({ engine: "whisper", model: "small", percent: 0 });
    s = downloadSummaryReducer(s, { type: "progress", engine: "parakeet", model: "v2", progress: 99.7 });
    expect(s["parakeet:v2"].percent).toBe(99);
    s = downloadSummaryReducer(s, { type: "progress", engine: "parakeet", model: "v2", progress: 100 });
    expect(s["parakeet:v2"]).toBeUndefined();
    // An end event without a model ends every download of its engine.
    s = downloadSummaryReducer(s, { type: "end", engine: "whisper" });
    expect(slowestDownload(s)).toBeNull();
  });
});

describe("search results", () => {
  it("lists the hits, then title-only matches without hit text, and counts distinct meetings", () => {
    const sessions = [session("a", NOW, { title: "Budget review" }), session("b", NOW, { title: "Hiring BUDGET" }), session("c", NOW, { title: "Standup" })];
    const hits = [
      { meetingId: "a", lineId: "l1", title: "Budget review", startedAt: "", text: "the budget is tight" },
      { meetingId: "a", lineId: "l2", title: "Budget review", startedAt: "", text: "budget again" },
    ];
    const results = searchResults(" budget ", hits, sessions);
    expect(results.map((r) => [r.key, r.text])).toEqual([
      ["a-l1", "the budget is tight"],
      ["a-l2", "budget again"],
      ["title-b", null],
    ]);
    expect(searchHeader(results, sessions.length)).toBe("2 of 3 meetings");
  });

  it("one finder kept over a typed, taken back and retyped query answers what a fresh look at every title does", () => {
    const titles = ["Budget review", "Hiring BUDGET", "budgeting", "Standup", "Bud light", "", "Ünïcode budget", "Sub-budget audit"];
    const sessions = titles.map((title, i) => session(`s${i}`, NOW, { title }));
    const find = titleFinder(sessions);
    const fresh = (q: string) => sessions.filter((s) => q.trim() !== "" && s.title.toLowerCase().includes(q.trim().toLowerCase()));
    // Extensions at either end, a key taken back, another case, spaces, a text inside the last one, none.
    for (const q of ["b", "bu", "bud", "budg", "budge", "bu", "BUD ", "ubud", "udge", "dget", "get", "x", "", "ud", "budgeting", "  budget"]) {
      expect(find(q).map((s) => s.id), q).toEqual(fresh(q).map((s) => s.id));
    }
    // A new library is a new finder: its titles, not the kept matches.
    const renamed = sessions.map((s) => (s.id === "s3" ? { ...s, title: "Budget standup" } : s));
    expect(titleFinder(renamed)("budget").map((s) => s.id)).toEqual(["s0", "s1", "s2", "s3", "s6", "s7"]);
  });
});
