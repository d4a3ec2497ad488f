import { describe, expect, it, vi } from "vitest";
import { attendeeGuesses } from "../../src/calendar/attendeeGuesses";
import { calendarPermissionText, type AppleCalendar } from "../../src/calendar/calendarServices";
import { calendarKindNote, groupCalendars, reminderChoice, reminderLeadMinutes, withReminderChoice } from "../../src/calendar/calendarSettings";
import {
  handoffFromEvent,
  peekPendingCalendarTarget,
  recordingTitleAndEvent,
  setPendingCalendarTarget,
  takePendingCalendarTarget,
} from "../../src/home/calendarTarget";

describe("calendar hand-off", () => {
  const base = { id: "ev-1", source: "google" as const, summary: "Planning", start: "2026-03-04T09:00:00Z", attendees: ["Ann"] };

  it("cuts a 200-code-point title to 120, drops a ninth attendee and long names, and needs both id and source", () => {
    const title = "😀".repeat(200);
    const attendees = Array.from({ length: 9 }, (_, i) => `Person ${i + 1}`);
    attendees[0] = "x".repeat(45);
    const h = handoffFromEvent({ ...base, summary: title, attendees });
    expect(Array.from(h.title)).toHaveLength(120);
    expect(h.title).toBe("😀".repeat(120));
    expect(h.attendees).toHaveLength(8);
    expect(h.attendees[0]).toBe("x".repeat(40));
    expect(h.attendees.at(-1)).toBe("Person 8");
    expect(handoffFromEvent({ ...base, source: "yahoo" as never })).toMatchObject({ id: null, source: null });
    expect(handoffFromEvent({ ...base, id: "" })).toMatchObject({ id: null, source: null });
  });

  it("lives 120 s: peek keeps it, take clears it, an older one is ignored", () => {
    setPendingCalendarTarget(handoffFromEvent(base), 1_000);
    expect(peekPendingCalendarTarget(121_000)?.title).toBe("Planning");
    expect(takePendingCalendarTarget(121_000)?.title).toBe("Planning");
    expect(takePendingCalendarTarget(121_000)).toBeNull();
    setPendingCalendarTarget(handoffFromEvent(base), 1_000);
    expect(peekPendingCalendarTarget(122_000)).toBeNull();
    expect(recordingTitleAndEvent(takePendingCalendarTarget(122_000), "Meeting - Mar 4, 10:02")).toEqual({
      title: "Meeting - Mar 4, 10:02",
      calendarEvent: null,
      attendees: [],
    });
    setPendingCalendarTarget(handoffFromEvent(base));
    setPendingCalendarTarget(null);
    expect(takePendingCalendarTarget()).toBeNull();
  });

  it("gives the title, the event and the attendees to the recording", () => {
    expect(recordingTitleAndEvent(handoffFromEvent({ ...base, summary: "  Planning " }), "fallback")).toEqual({
      title: "Planning",
      calendarEvent: { id: "ev-1", source: "google" },
      attendees: ["Ann"],
    });
    expect(recordingTitleAndEvent(handoffFromEvent({ ...base, summary: "   " }), "fallback").title).toBe("fallback");
  });
});

describe("reminders", () => {
  const prefs = (show: boolean, minutes: number[]) => ({ show_meeting_reminders: show, meeting_reminder_minutes: minutes });
  it.each([
    [prefs(false, [10]), null, "off"],
    [prefs(true, [15, 10, 30]), 10, "10"],
    [prefs(true, [30, 1]), 5, "5"],
    [prefs(true, []), 5, "5"],
  ])("%j leads by %s", (p, lead, choice) => {
    expect(reminderLeadMinutes(p)).toBe(lead);
    expect(reminderChoice(p)).toBe(choice);
  });

  it("applies a choice, keeping the minutes when switched off", () => {
    const settings = { consent_given: true, notification_preferences: { show_meeting_reminders: true, meeting_reminder_minutes: [15], show_system_errors: true } };
    expect(withReminderChoice(settings, "10")).toEqual({
      consent_given: true,
      notification_preferences: { show_meeting_reminders: true, meeting_reminder_minutes: [10], show_system_errors: true },
    });
    expect(withReminderChoice(settings, "off").notification_preferences).toEqual({
      show_meeting_reminders: false,
      meeting_reminder_minutes: [15],
      show_system_errors: true,
    });
  });
});

describe("calendar lists", () => {
  const cal = (title: string, sourceTitle: string, kind = "local"): AppleCalendar => ({ id: title, title, sourceTitle, kind, included: true });

  it("groups by account ignoring case and accents, with Other last", () => {
    const groups = groupCalendars([cal("Work", "  iCloud "), cal("Zeta", ""), cal("éclair", "Ärzte"), cal("apple", "icloud"), cal("Birthdays", "Other"), cal("Home", "iCloud"), cal("b", "Büro")]);
    expect(groups.map((g) => g.name)).toEqual(["Ärzte", "Büro", "iCloud", "icloud", "Other"]);
    expect(groups[2].calendars.map((c) => c.title)).toEqual(["Home", "Work"]);
    expect(groups[4].calendars.map((c) => c.title)).toEqual(["Birthdays", "Zeta"]);
  });

  it("notes subscribed and birthday calendars, and the permission states that need words", () => {
    expect(["subscription", "birthday", "local"].map(calendarKindNote)).toEqual(["Subscribed. Off by default.", "Birthdays. Off by default.", null]);
    expect(calendarPermissionText({ supported: false, state: "denied" })).toBeNull();
    expect(calendarPermissionText({ supported: true, state: "restricted" })).toBe("Calendar access is restricted on this Mac.");
    expect(calendarPermissionText({ supported: true, state: "write_only" })).toContain("Allow full access in System Settings");
    expect(calendarPermissionText({ supported: true, state: "authorized" })).toBeNull();
  });
});

describe("attendee guesses", () => {
  it("takes first names from both calendars, addresses before the at sign, once each", async () => {
    const invoke = vi.fn(async (cmd: string) => {
      if (cmd === "api_get_calendar_attendee_suggestions") {
        return { attendees: [{ name: "Ann Lee", email: "ann@x.dk" }, { name: "", email: "bo.jensen@x.dk" }, { name: "  ", email: "" }] };
      }
      return Promise.reject("Microsoft Outlook Calendar isn't available in this version of Brisel.");
    });
    expect(await attendeeGuesses("m1", invoke as never)).toEqual(["Ann", "bo.jensen"]);
    expect(invoke).toHaveBeenCalledWith("api_get_microsoft_calendar_attendee_suggestions", { meetingId: "m1" });

    const both = vi.fn(async () => ({ attendees: [{ name: "Ann Lee" }, { name: "", email: "ann@x.dk" }] }));
    // Compared case-sensitively: "ann" from the address is another guess than "Ann".
    expect(await attendeeGuesses("m1", both as never)).toEqual(["Ann", "ann"]);
  });
});
