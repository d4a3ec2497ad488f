import { act } from "react";
import { MemoryRouter, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render, type CommandTable } from "../shell/support";

const sidebar = vi.hoisted(() => ({ meetings: [], toggle: vi.fn() }));
vi.mock("../../src/recording/state/SidebarProvider", () => ({ useSidebar: () => ({ meetings: sidebar.meetings, handleRecordingToggle: sidebar.toggle }) }));
vi.mock("../../src/recording/state/RecordingStateProvider", () => ({
  useRecordingState: () => ({ isRecording: false, isPaused: false, clock: { base: 0, at: 0, running: false } }),
}));
vi.mock("../../src/import/ImportRow", () => ({ ImportRow: () => null }));

const { peekPendingCalendarTarget, setPendingCalendarTarget } = await import("../../src/home/calendarTarget");
const { IosHomeProvider, useIosHome } = await import("../../src/sessions/IosHomeProvider");
const { SearchView } = await import("../../src/sessions/SearchView");
const { SessionsList } = await import("../../src/sessions/SessionsList");
const { SidebarSearchProvider } = await import("../../src/shell/SidebarSearch");

const day = (offsetDays: number) => new Date(Date.now() - offsetDays * 86_400_000).toISOString();
const timeline = [
  { id: "m1", title: "Budget review", startedAt: day(0), status: "completed" },
  { id: "m2", title: "Budget planning", startedAt: day(0), status: "partial" },
  { id: "m3", title: "Old one", startedAt: day(400), status: "completed" },
];

const tree = (node: React.ReactNode) => (
  <MemoryRouter>
    <SidebarSearchProvider>
      <IosHomeProvider>{node}</IosHomeProvider>
    </SidebarSearchProvider>
  </MemoryRouter>
);
// Fake time's frames come every 16 ms.
const FRAME_MS = 16;
const flush = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

let pending: { query: string; resolve(v: unknown): void }[] = [];
let bridge: ReturnType<typeof fakeBridge>;
let table: CommandTable;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "requestAnimationFrame", "cancelAnimationFrame"] });
  window.localStorage.clear();
  pending = [];
  bridge = fakeBridge((table = {
    api_get_timeline: () => timeline,
    api_get_calendar_connection_status: () => ({ email: "me@example.com" }),
    api_get_microsoft_calendar_connection_status: () => null,
    // A blank ask is the page stopping an older scan: it reads nothing and answers at once.
    api_search_moments: (args) => (args.query === "" ? [] : new Promise((resolve) => pending.push({ query: String(args.query), resolve }))),
  }));
});
afterEach(() => {
  vi.useRealTimers();
  removeBridge();
  document.body.innerHTML = "";
});

describe("sidebar search", () => {
  it("asks after 250 ms of quiet and shows only the newest query's answer", async () => {
    const view = await render(tree(<SearchView query="bud" />));
    await flush(100);
    act(() => view.root.render(tree(<SearchView query=" budget " />)));
    await flush(249);
    expect(bridge.calls("api_search_moments")).toEqual([]);
    await flush(1);
    expect(bridge.calls("api_search_moments")).toEqual([{ query: "budget", speaker: null, tag: null, from: null, to: null }]);

    act(() => view.root.render(tree(<SearchView query="planning" />)));
    await flush(250);
    expect(pending.map((p) => p.query)).toEqual(["budget", "planning"]);
    // The newer answer arrives first; the older one, arriving late, is dropped.
    await act(async () => pending[1].resolve([]));
    await act(async () => pending[0].resolve([{ meetingId: "m1", lineId: "l/1", title: "Budget review", startedAt: day(0), text: "the budget" }]));
    const links = [...view.container.querySelectorAll<HTMLAnchorElement>("a[data-result]")];
    expect(links.map((a) => [a.dataset.result, a.getAttribute("href"), a.querySelector(".search-text")?.textContent ?? null])).toEqual([
      ["title-m2", "/meeting-details?id=m2", null],
    ]);
    expect(view.container.textContent).toContain("1 of 3 meetings");
    view.unmount();
  });

  it("lists line hits with their transcript address before title-only matches", async () => {
    const view = await render(tree(<SearchView query="budget" />));
    await flush(250);
    await act(async () => pending[0].resolve([{ meetingId: "m1", lineId: "l/1", title: "Budget review", startedAt: day(0), text: "the budget" }]));
    const links = [...view.container.querySelectorAll<HTMLAnchorElement>("a[data-result]")];
    expect(links.map((a) => a.getAttribute("href"))).toEqual(["/meeting-details?id=m1&tab=transcript&line=l%2F1", "/meeting-details?id=m2"]);
    expect(view.container.textContent).toContain("2 of 3 meetings");
    view.unmount();
  });

  const hit = (n: number) => ({ meetingId: `m${n % 3}`, lineId: `l${n}`, title: "Weekly", startedAt: day(0), text: "the budget" });
  const page = Array.from({ length: 100 }, (_, n) => hit(n));

  it("a full first page of a common word shows at once, says it is counting, then how many lines matched in all", async () => {
    const counts: { query: string; resolve(v: unknown): void }[] = [];
    table.api_count_moments = (args) => new Promise((resolve) => counts.push({ query: String(args.query), resolve }));
    const view = await render(tree(<SearchView query="budget" />));
    await flush(250);
    await act(async () => pending[0].resolve(page));
    const header = () => view.container.querySelector("[role=status]")?.textContent;
    expect(view.container.querySelectorAll("a[data-result]").length).toBeGreaterThanOrEqual(100);
    expect(header()).toBe("counting… · the first 100 shown");
    // The count is asked only once the frame that shows the first lines is drawn.
    expect(bridge.calls("api_count_moments")).toEqual([]);
    await flush(FRAME_MS);
    expect(bridge.calls("api_count_moments")).toEqual([{ query: "budget", speaker: null, tag: null, from: null, to: null }]);
    expect(header()).toBe("counting… · the first 100 shown");
    await act(async () => counts[0].resolve({ total: 7_000, meetings: 3 }));
    expect(header()).toBe("7000 lines in 3 of 3 meetings · the first 100 shown");
    // Asked once: the frame's ask ends the wait for a frame that never comes.
    await flush(5000);
    expect(bridge.calls("api_count_moments").length).toBe(1);
    view.unmount();
  });

  it("a view that draws no frame still asks the count, once", async () => {
    const noFrames = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    try {
      table.api_count_moments = () => new Promise(() => {});
      const view = await render(tree(<SearchView query="budget" />));
      await flush(250);
      await act(async () => pending[0].resolve(page));
      await flush(999);
      expect(bridge.calls("api_count_moments")).toEqual([]);
      await flush(5000);
      expect(bridge.calls("api_count_moments").map((a) => a.query)).toEqual(["budget"]);
      view.unmount();
    } finally {
      noFrames.mockRestore();
    }
  });

  it("a page that is not full needs no count; a count that fails leaves the first lines", async () => {
    table.api_count_moments = () => Promise.reject("Search failed: disk I/O error");
    const view = await render(tree(<SearchView query="budget" />));
    await flush(250);
    await act(async () => pending[0].resolve([hit(1), hit(2)]));
    await flush(FRAME_MS);
    expect(bridge.calls("api_count_moments")).toEqual([]);
    expect(view.container.querySelector("[role=status]")?.textContent).toBe("2 of 3 meetings");
    act(() => view.root.render(tree(<SearchView query="plan" />)));
    await flush(250);
    await act(async () => pending[1].resolve(page));
    await flush(FRAME_MS);
    expect(view.container.querySelector("[role=status]")?.textContent).toBe("3 of 3 meetings");
    view.unmount();
  });

  it("a newer query drops the count of the older one, asked or still waiting for its frame", async () => {
    const counts: { resolve(v: unknown): void }[] = [];
    table.api_count_moments = () => new Promise((resolve) => counts.push({ resolve }));
    const view = await render(tree(<SearchView query="budge" />));
    await flush(250);
    await act(async () => pending[0].resolve(page));
    // Changed before the frame: the older count is never asked, and no scan needs stopping.
    act(() => view.root.render(tree(<SearchView query="budget" />)));
    await flush(250);
    expect(bridge.calls("api_count_moments")).toEqual([]);
    expect(bridge.calls("api_search_moments").map((a) => a.query)).toEqual(["budge", "budget"]);
    expect(view.container.querySelector("[role=status]")?.textContent).toBe("Searching “budget”…");
    await act(async () => pending[1].resolve(page));
    await flush(FRAME_MS);
    expect(bridge.calls("api_count_moments").map((a) => a.query)).toEqual(["budget"]);
    act(() => view.root.render(tree(<SearchView query="planning" />)));
    // The older count is stopped the moment the text changes, before the new ask.
    expect(bridge.calls("api_search_moments").map((a) => a.query)).toEqual(["budge", "budget", ""]);
    await flush(250);
    await act(async () => pending[2].resolve([]));
    await act(async () => counts[0].resolve({ total: 7_000, meetings: 3 }));
    expect(view.container.querySelector("[role=status]")?.textContent).toBe("1 of 3 meetings");
    view.unmount();
  });

  it("from a change of the text until its answer, the older answer is marked and opens nothing", async () => {
    const view = await render(tree(<SearchView query="budget" />));
    await flush(250);
    await act(async () => pending[0].resolve([hit(1), hit(2)]));
    const state = () => ({
      header: view.container.querySelector("[role=status]")?.textContent,
      busy: view.container.querySelector("[aria-busy=true]")?.getAttribute("data-searching") ?? null,
      links: view.container.querySelectorAll("a[data-result]").length,
      rows: view.container.querySelectorAll(".search-result").length,
    });
    expect(state()).toEqual({ header: "2 of 3 meetings", busy: null, links: 2, rows: 2 });
    // At once, before the 250 ms of quiet and for as long as the scan runs.
    act(() => view.root.render(tree(<SearchView query="kickoff" />)));
    expect(state()).toEqual({ header: "Searching “kickoff”…", busy: "kickoff", links: 0, rows: 2 });
    await flush(250);
    expect(state()).toEqual({ header: "Searching “kickoff”…", busy: "kickoff", links: 0, rows: 2 });
    await act(async () => pending[1].resolve([]));
    expect(view.container.textContent).toContain("No meeting matches “kickoff”");
    // A no-match answer is the older one's too once the text changes.
    act(() => view.root.render(tree(<SearchView query="kickoffs" />)));
    expect(view.container.textContent).toBe("Searching “kickoffs”…");
    expect(state().busy).toBe("kickoffs");
    view.unmount();
  });

  it("a key that only dims the answer keeps its rows, a newer answer of the same lines too; only an open row opens", async () => {
    const Where = () => {
      const at = useLocation();
      return <output data-where>{at.pathname + at.search}</output>;
    };
    const page = (query: string) => tree(<><SearchView query={query} /><Where /></>);
    const where = () => view.container.querySelector("[data-where]")?.textContent;
    // The very elements, not look-alikes.
    const rows = () => [...view.container.querySelectorAll<HTMLElement>(".search-result")];
    const view = await render(page("budget"));
    await flush(250);
    await act(async () => pending[0].resolve([hit(1), hit(2)]));
    const drawn = rows();
    expect(drawn.map((r) => r.dataset.result)).toEqual(["m1-l1", "m2-l2"]);
    act(() => view.root.render(page("budgetx")));
    expect(rows().map((r, i) => r === drawn[i])).toEqual([true, true]);
    expect(rows().every((r) => r.matches(".search-results.is-stale [aria-disabled=true]:not([href]):not([data-result])"))).toBe(true);
    act(() => rows()[0].click());
    expect(where()).toBe("/");
    await flush(250);
    await act(async () => pending[1].resolve([hit(1), hit(2)]));
    expect(rows().map((r, i) => r === drawn[i])).toEqual([true, true]);
    expect(rows()[0].getAttribute("href")).toBe("/meeting-details?id=m1&tab=transcript&line=l1");
    act(() => rows()[0].click());
    expect(where()).toBe("/meeting-details?id=m1&tab=transcript&line=l1");
    view.unmount();
  });

  it("a search that fails says so, never that nothing matched; title matches still show", async () => {
    table.api_search_moments = (args) => (args.query === "" ? [] : Promise.reject("Search failed: database disk image is malformed"));
    const view = await render(tree(<SearchView query="zebra" />));
    await flush(250);
    expect(view.container.querySelector("[role=alert]")?.textContent).toBe("Search failed: database disk image is malformed");
    expect(view.container.textContent).not.toContain("No meeting matches");
    act(() => view.root.render(tree(<SearchView query="budget" />)));
    await flush(250);
    expect(view.container.querySelector("[role=alert]")?.textContent).toBe("Search failed: database disk image is malformed");
    expect(view.container.querySelectorAll("a[data-result]").length).toBe(2);
    view.unmount();
  });

  it("prompts for a phrase, and says so when nothing is found", async () => {
    const view = await render(tree(<SearchView query="   " />));
    expect(view.container.textContent).toBe("Type a phrase. Search looks for the words you say.");
    act(() => view.root.render(tree(<SearchView query="zebra" />)));
    await flush(250);
    await act(async () => pending[0].resolve([]));
    expect(view.container.textContent).toBe("No meeting matches “zebra”. Search looks for the words said and the titles, in every meeting and every language.");
    view.unmount();
  });
});

describe("sessions list", () => {
  it("shows groups, marks unfinished sessions, and stores a fold toggle", async () => {
    const view = await render(tree(<SessionsList />));
    await flush(0);
    const text = (sel: string) => [...view.container.querySelectorAll(sel)].map((e) => e.textContent);
    expect(text(".session-title")).toEqual(["Budget review", "Budget planning · unfinished"]);
    const toggle = view.container.querySelector<HTMLButtonElement>(".group-toggle")!;
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    const group = toggle.closest("li")!.dataset.group;
    expect(group).toMatch(/^\d{4}-\d{2}$/);
    act(() => toggle.click());
    expect(JSON.parse(window.localStorage.getItem("brisel.home.ui")!)).toEqual({ unfolded: [group] });
    expect(text(".session-title")).toContain("Old one");
    view.unmount();
  });
});

describe("coming events and the calendar banner", () => {
  it("an event starting within 15 minutes offers Record, which hands it to the start", async () => {
    // Early afternoon, so that the event ten minutes on is still today.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"], now: new Date(2026, 2, 20, 13, 56) });
    const soon = new Date(Date.now() + 10 * 60_000).toISOString();
    const later = new Date(Date.now() + 3 * 86_400_000).toISOString();
    bridge = fakeBridge({
      api_get_timeline: () => [],
      api_get_calendar_connection_status: () => ({ email: "me@example.com" }),
      api_get_microsoft_calendar_connection_status: () => null,
      api_get_upcoming_calendar_events: () => [
        { id: "ev1", summary: "Design sync", start: soon, attendees: ["Ann Lee"] },
        { id: "ev2", summary: "Planning", start: later, attendees: [] },
      ],
    });
    setPendingCalendarTarget(null);
    const view = await render(tree(<SessionsList />));
    await flush(0);
    const rows = [...view.container.querySelectorAll("[data-upcoming], [data-group]")].map((e) => (e as HTMLElement).dataset.group ?? e.querySelector(".upcoming-title")?.textContent);
    expect(rows).toEqual(["today", "Design sync", "comingup", "Planning"]);
    act(() => [...view.container.querySelectorAll("button")].find((b) => b.textContent === "Record")!.click());
    expect(sidebar.toggle).toHaveBeenCalledOnce();
    expect(peekPendingCalendarTarget()).toMatchObject({ id: "ev1", source: "google", title: "Design sync", attendees: ["Ann Lee"] });
    view.unmount();
  });

  it.each<[string, CommandTable, boolean]>([
    ["no calendar connected", { api_get_calendar_connection_status: () => null, api_get_microsoft_calendar_connection_status: () => null }, true],
    ["Microsoft connected", { api_get_calendar_connection_status: () => null, api_get_microsoft_calendar_connection_status: () => ({ email: "a@b.c" }) }, false],
    ["a status that cannot be read", { api_get_calendar_connection_status: () => Promise.reject("down"), api_get_microsoft_calendar_connection_status: () => null }, false],
  ])("the calendar-off banner with %s: %s", async (_what, commands, shown) => {
    bridge = fakeBridge({ api_get_timeline: () => [], ...commands });
    const view = await render(tree(<SessionsList />));
    await flush(0);
    const banner = () => view.container.querySelector(".calendar-off");
    expect(!!banner()).toBe(shown);
    if (shown) {
      act(() => [...view.container.querySelectorAll("button")].find((b) => b.textContent === "Not now")!.click());
      expect(banner()).toBeNull();
      expect(window.localStorage.getItem("brisel.home.calendarOffDismissed")).toBe("1");
    }
    view.unmount();
  });

  it.each([
    ["Google can be signed in to", { google: true, microsoft: false }, true],
    ["nothing can be connected", { google: false, microsoft: false }, false],
  ])("the calendar-off banner when %s offers Turn on Calendar: %s", async (_what, signIns, offered) => {
    bridge = fakeBridge({
      api_get_timeline: () => [],
      api_get_calendar_connection_status: () => null,
      api_get_microsoft_calendar_connection_status: () => null,
      api_get_calendar_sign_in_availability: () => signIns,
    });
    const view = await render(tree(<SessionsList />));
    await flush(0);
    const banner = view.container.querySelector(".calendar-off")!;
    expect(!![...banner.querySelectorAll("button")].find((b) => b.textContent === "Turn on Calendar")).toBe(offered);
    expect(banner.textContent?.includes("Calendars aren't available in this version of Brisel")).toBe(!offered);
    view.unmount();
  });
});

describe("a large library", () => {
  it("windowRange draws the rows meeting the view and stands in for the rest", async () => {
    const { windowRange } = await import("../../src/sessions/windowing");
    const heights = Array.from({ length: 1000 }, () => 40);
    expect(windowRange(heights, 0, 400, 0)).toEqual({ start: 0, end: 10, before: 0, after: 990 * 40 });
    expect(windowRange(heights, 20_010, 400, 80)).toEqual({ start: 498, end: 513, before: 498 * 40, after: 487 * 40 });
    expect(windowRange(heights, 50_000, 400, 0)).toEqual({ start: 1000, end: 1000, before: 40_000, after: 0 });
    expect(windowRange([34, 40, 46, 40], 35, 1, 0)).toEqual({ start: 1, end: 2, before: 34, after: 86 });
  });

  it("draws only the part of a long list near the view, and follows the scroll", async () => {
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => (cb(0), 1));
    const many = Array.from({ length: 1000 }, (_, i) => ({ id: `m${i}`, title: `Meeting ${i}`, startedAt: day(0), status: "completed" }));
    bridge.internals.invoke = vi.fn(async (cmd: string) => (cmd === "api_get_timeline" ? many : null));
    const view = await render(tree(<div data-sidebar-body><SessionsList /></div>));
    await flush(0);
    const list = view.container.querySelector<HTMLUListElement>(".session-list")!;
    const titles = () => [...list.querySelectorAll(".session-title")].map((e) => e.textContent);
    const spaces = () => [...list.querySelectorAll<HTMLElement>(".list-space")].map((e) => parseFloat(e.style.height));
    expect(list.dataset.rows).toBe("1001");
    expect(titles().length).toBeLessThan(60);
    expect(titles()[0]).toBe("Meeting 0");
    // Scrolled 20,000 px down: the rows there are drawn, and the spaces keep the list's length.
    vi.spyOn(list, "getBoundingClientRect").mockReturnValue({ top: -20_000 } as DOMRect);
    act(() => void view.container.querySelector("[data-sidebar-body]")!.dispatchEvent(new Event("scroll")));
    expect(titles()).toContain("Meeting 500");
    expect(titles()).not.toContain("Meeting 0");
    const drawn = list.querySelectorAll(".session-title").length * 40;
    expect(spaces().reduce((a, b) => a + b, 0) + drawn).toBe(34 + 1000 * 40);
    view.unmount();
  });
});

describe("sidebar search after the library changes", () => {
  it("shows no row of a meeting deleted or renamed since its answer came", async () => {
    let library = timeline;
    table.api_get_timeline = () => library;
    const view = await render(tree(<SearchView query="budget" />));
    await flush(250);
    await act(async () => pending[0].resolve([
      { meetingId: "m1", lineId: "l/1", title: "Budget review", startedAt: day(0), text: "the budget with Ada" },
      { meetingId: "m2", lineId: "l/2", title: "Budget planning", startedAt: day(0), text: "a budget line" },
    ]));
    expect(view.container.textContent).toContain("the budget with Ada");
    // m1 is deleted and m2 renamed; the sidebar's list changes, as after any removal or rename.
    library = [{ ...timeline[1], title: "Spending plan" }, timeline[2]];
    sidebar.meetings = [] as never;
    act(() => view.root.render(tree(<SearchView query="budget" />)));
    await flush(0);
    await flush(0);
    // The same text under the library read again is asked at once, without the keys' quiet time.
    expect(pending.map((p) => p.query)).toEqual(["budget", "budget"]);
    // Until the library's own answer comes, the older one opens nothing.
    expect(view.container.querySelectorAll("a[data-result]").length).toBe(0);
    expect(pending.map((p) => p.query)).toEqual(["budget", "budget"]);
    await act(async () => pending[1].resolve([]));
    const shown = () => view.container.textContent ?? "";
    expect(shown()).not.toContain("the budget with Ada");
    expect(shown()).not.toContain("Budget review");
    expect(shown()).not.toContain("Budget planning");
    view.unmount();
  });

  it("from a removal's ask to forget until the library read after it, the answer opens nothing", async () => {
    let library = timeline;
    let reads: { resolve(v: unknown): void; reject(e: unknown): void }[] | null = null;
    table.api_get_timeline = () => (reads ? new Promise((resolve, reject) => reads!.push({ resolve, reject })) : library);
    const view = await render(tree(<SearchView query="spreadsheet" />));
    await flush(250);
    const line = (id: string) => ({ meetingId: id, lineId: `l-${id}`, title: id, startedAt: day(0), text: "the spreadsheet" });
    await act(async () => pending[0].resolve([line("m1"), line("m2")]));
    const open = () => [...view.container.querySelectorAll<HTMLAnchorElement>("a[data-result]")].map((a) => a.dataset.result);
    const header = () => view.container.querySelector("[role=status]")?.textContent;
    expect(open()).toEqual(["m1-l-m1", "m2-l-m2"]);
    // A question that removes nothing changes nothing.
    bridge.emit("page-copies-request", { request: "r0", action: "save" });
    expect(open()).toEqual(["m1-l-m1", "m2-l-m2"]);

    // m1's rows are gone and the pages are asked to forget it: at once, before any read answers.
    reads = [];
    library = [timeline[1], timeline[2]];
    bridge.emit("page-copies-request", { request: "r1", action: "forget" });
    expect(open()).toEqual([]);
    expect(header()).toBe("Searching “spreadsheet”…");
    await act(async () => reads![0].resolve(library));
    await flush(0);
    // The library read after it is searched again at once; until that answer, nothing opens.
    expect(pending.map((p) => p.query)).toEqual(["spreadsheet", "spreadsheet"]);
    expect(open()).toEqual([]);
    await act(async () => pending[1].resolve([line("m2")]));
    expect(open()).toEqual(["m2-l-m2"]);

    // An ask that took nothing this list holds: the read finds the same library, yet the answer
    // may hold lines of meetings saved since the list was read, so it is asked again, once, and
    // opens with its own answer. A read that fails leaves it shut.
    bridge.emit("page-copies-request", { request: "r2", action: "forget" });
    expect(open()).toEqual([]);
    await act(async () => reads!.forEach((r) => r.resolve(library)));
    await flush(0);
    expect(open()).toEqual([]);
    expect(pending.length).toBe(3);
    await act(async () => pending[2].resolve([line("m2")]));
    expect(open()).toEqual(["m2-l-m2"]);
    bridge.emit("page-copies-request", { request: "r3", action: "forget" });
    await act(async () => reads!.slice(-1)[0].reject("the database is busy"));
    await flush(0);
    expect(open()).toEqual([]);
    view.unmount();
  });

  it("an answer asked before a removal never counts as current, even when the library reads as it did", async () => {
    // The library was read before these meetings were saved (and reads the same, empty, after
    // they are all removed): only the ask to forget tells the answer is older than the library.
    table.api_get_timeline = () => [];
    const view = await render(tree(<SearchView query="spreadsheet" />));
    await flush(250);
    const line = (id: string) => ({ meetingId: id, lineId: `l-${id}`, title: id, startedAt: day(0), text: "the spreadsheet" });
    await act(async () => pending[0].resolve([line("m1"), line("m2")]));
    const open = () => view.container.querySelectorAll("a[href], a[data-result]").length;
    expect(open()).toBe(2);
    bridge.emit("page-copies-request", { request: "r1", action: "forget" });
    await flush(0);
    await flush(0);
    // The read after it has come and found the library as it was: the answer is still the older one.
    expect(open()).toBe(0);
    expect(pending.map((p) => p.query)).toEqual(["spreadsheet", "spreadsheet"]);
    await act(async () => pending[1].resolve([]));
    expect(view.container.querySelectorAll("a").length).toBe(0);
    expect(view.container.textContent).toContain("No meeting matches");
    view.unmount();
  });

  // The home's state as the pages see it, read after each step.
  const homeState = async () => {
    let home: ReturnType<typeof useIosHome> | null = null;
    const Grab = () => {
      home = useIosHome();
      return null;
    };
    const view = await render(tree(<Grab />));
    await flush(0);
    return { view, home: () => home! };
  };

  it("a library read begun before a removal and answering after the read that followed it brings nothing back", async () => {
    const { view, home: now } = await homeState();
    expect(now().sessions.map((m) => m.id)).toEqual(["m1", "m2", "m3"]);
    const reads: ((v: unknown) => void)[] = [];
    table.api_get_timeline = () => new Promise((resolve) => reads.push(resolve));
    await act(async () => void now().refresh());
    bridge.emit("page-copies-request", { request: "r1", action: "forget" });
    await flush(0);
    expect(reads.length).toBe(2);
    await act(async () => reads[1](timeline.filter((m) => m.id !== "m2")));
    await act(async () => reads[0](timeline));
    await flush(0);
    expect(now().sessions.map((m) => m.id)).toEqual(["m1", "m3"]);
    expect(now().behind).toBe(false);
    view.unmount();
  });

  it("a library read that fails behind a removal is tried again until one comes", async () => {
    const { view, home: now } = await homeState();
    let failing = true;
    table.api_get_timeline = () => (failing ? Promise.reject(new Error("database is locked")) : timeline.slice(1));
    bridge.emit("page-copies-request", { request: "r1", action: "forget" });
    await flush(0);
    expect(now().behind).toBe(true);
    await flush(2_000);
    expect(now().behind).toBe(true);
    failing = false;
    await flush(2_000);
    expect(now().behind).toBe(false);
    expect(now().sessions.map((m) => m.id)).toEqual(["m2", "m3"]);
    view.unmount();
  });
});
