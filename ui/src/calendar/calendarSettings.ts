// Small functions the calendar settings use: the reminder lead time as one choice, and the Mac's
// calendars grouped by account.
import type { AppleCalendar } from "./calendarServices";

export type ReminderChoice = "off" | "5" | "10" | "15";
export const REMINDER_CHOICES: readonly { value: ReminderChoice; label: string }[] = [
  { value: "off", label: "Off" },
  { value: "5", label: "5 min" },
  { value: "10", label: "10 min" },
  { value: "15", label: "15 min" },
];

const LEADS = [5, 10, 15];

export interface ReminderPreferences {
  show_meeting_reminders: boolean;
  meeting_reminder_minutes: number[];
}

/** Minutes before a meeting that its reminder is due, or null while reminders are off. */
export function reminderLeadMinutes(prefs: ReminderPreferences): number | null {
  if (!prefs.show_meeting_reminders) return null;
  const usable = (prefs.meeting_reminder_minutes ?? []).filter((m) => LEADS.includes(m));
  return usable.length ? Math.min(...usable) : 5;
}

export function reminderChoice(prefs: ReminderPreferences): ReminderChoice {
  const lead = reminderLeadMinutes(prefs);
  return lead === null ? "off" : (String(lead) as ReminderChoice);
}

/** The notification settings with the choice applied; "off" keeps the stored minutes. */
export function withReminderChoice<S extends { notification_preferences: ReminderPreferences }>(settings: S, choice: ReminderChoice): S {
  const on = choice !== "off";
  return {
    ...settings,
    notification_preferences: {
      ...settings.notification_preferences,
      show_meeting_reminders: on,
      meeting_reminder_minutes: on ? [Number(choice)] : settings.notification_preferences.meeting_reminder_minutes,
    },
  };
}

export interface CalendarGroup {
  name: string;
  calendars: AppleCalendar[];
}

const OTHER = "Other";
const byName = (a: string, b: string) => a.localeCompare(b, "en", { sensitivity: "base" });

/** Calendars by account ("Other" for none, last), accounts and calendars sorted ignoring case and accents. */
export function groupCalendars(calendars: readonly AppleCalendar[]): CalendarGroup[] {
  const groups = new Map<string, AppleCalendar[]>();
  for (const c of calendars) {
    const name = (c.sourceTitle ?? "").trim() || OTHER;
    const list = groups.get(name) ?? [];
    list.push(c);
    groups.set(name, list);
  }
  return [...groups.entries()]
    .map(([name, list]) => ({ name, calendars: [...list].sort((a, b) => byName(a.title, b.title)) }))
    .sort((a, b) => (a.name === OTHER ? 1 : b.name === OTHER ? -1 : byName(a.name, b.name)));
}

export function calendarKindNote(kind: string): string | null {
  if (kind === "subscription") return "Subscribed. Off by default.";
  if (kind === "birthday") return "Birthdays. Off by default.";
  return null;
}
