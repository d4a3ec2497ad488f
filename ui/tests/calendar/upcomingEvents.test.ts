import { afterEach, describe, expect, it, vi } from "vitest";
import { createAppleCalendarService, createGoogleCalendarService, type UpcomingEvent } from "../../src/calendar/calendarServices";
import { fetchUpcomingEvents, mergeUpcomingEvents } from "../../src/calendar/upcomingEvents";

const event = (over: Partial<UpcomingEvent>): UpcomingEvent => ({
  summary: "Weekly sync",
  start: "2026-03-04T09:00:00Z",
  end: "2026-03-04T09:30:00Z",
  id: "x",
  attendees: [],
  ...over,
});

afterEach(() => vi.restoreAllMocks());

describe("merging the calendars' coming events", () => {
  it("shows one meeting found in two calendars once, with both sources and everyone invited", () => {
    const merged = mergeUpcomingEvents({
      apple: [event({ id: "a1", summary: "Budget  Review", attendees: ["Ann", "bo@x.dk"] })],
      google: [
        event({
          id: "g1",
          summary: " budget review",
          // Same minute, other seconds.
          start: "2026-03-04T09:00:40Z",
          attendees: ["ANN", "Cy"],
          meeting_link: "https://meet.example/abc",
          location: "Room 2",
        }),
      ],
      microsoft: "not a list",
    });
    expect(merged).toHaveLength(1);
    expect(merged[0]).toMatchObject({
      id: "a1",
      summary: "Budget  Review",
      source: "apple",
      sources: ["apple", "google"],
      alsoIds: ["g1"],
      attendees: ["Ann", "bo@x.dk", "Cy"],
      meeting_link: "https://meet.example/abc",
      location: "Room 2",
    });
  });

  it("keeps two events a minute apart, sorts by start, and keys an unreadable start by its text", () => {
    const merged = mergeUpcomingEvents({
      apple: [event({ id: "late", start: "2026-03-04T09:01:00Z" }), event({ id: "odd1", start: "soon" })],
      google: [event({ id: "early" }), event({ id: "odd2", start: "soon" })],
      microsoft: [event({ id: "m", summary: "Lunch", start: "2026-03-04T08:00:00Z" })],
    });
    expect(merged.map((e) => e.id)).toEqual(["m", "early", "late", "odd1"]);
    expect(merged.at(-1)?.alsoIds).toEqual(["odd2"]);
  });

  it("asks the three sources with the same limit; a failing one adds nothing", async () => {
    const apple = vi.fn(async () => [event({ id: "a" })]);
    const google = vi.fn(async () => Promise.reject(new Error("offline")));
    const microsoft = vi.fn(async () => [event({ id: "m", summary: "Other" })]);
    const merged = await fetchUpcomingEvents(20, { apple, google, microsoft });
    expect(merged.map((e) => e.source)).toEqual(["apple", "microsoft"]);
    for (const f of [apple, google, microsoft]) expect(f).toHaveBeenCalledWith(20);
  });
});

describe("calendar services", () => {
  it("read safe empties on failure and announce every change", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const changed = vi.fn();
    const failing = vi.fn(async () => Promise.reject("Command is not available in this version yet"));
    const apple = createAppleCalendarService({ invoke: failing as never, changed });
    const google = createGoogleCalendarService({ invoke: failing as never, changed });
    expect(await apple.status()).toEqual({ supported: false });
    expect(await apple.calendars()).toEqual([]);
    expect(await apple.getUpcomingEvents(20)).toEqual([]);
    expect(await google.getStatus()).toBeNull();
    expect(await google.getUpcomingEvents(20)).toEqual([]);
    await expect(google.connect()).rejects.toBe("Command is not available in this version yet");
    expect(changed).not.toHaveBeenCalled();

    const invoke = vi.fn(async () => null);
    const working = createAppleCalendarService({ invoke: invoke as never, changed });
    await working.setCalendarIncluded("cal-1", false);
    await working.disconnect();
    expect(invoke).toHaveBeenCalledWith("eventkit_set_calendar_included", { id: "cal-1", included: false });
    expect(changed).toHaveBeenCalledTimes(2);
  });
});
