// The three calendar sources as the pages reach them: the Mac's calendar, Google and Microsoft.
// Reads answer safe empties when the back end fails (no events, unsupported, no calendars);
// connecting and disconnecting pass their failures on. Every successful change tells the pages
// with the window event "brisel:calendar-changed", on which pages that show calendar data reload.
import { invoke as shellInvoke } from "../lib/ipc";

export type CalendarSource = "apple" | "google" | "microsoft";
export const CALENDAR_SOURCES: readonly CalendarSource[] = ["apple", "google", "microsoft"];
export const CALENDAR_CHANGED_EVENT = "brisel:calendar-changed";

/** An upcoming event as one source answers it. */
export interface UpcomingEvent {
  summary: string;
  start: string;
  end: string;
  id: string;
  attendees: string[];
  location?: string | null;
  meeting_link?: string | null;
  calendar_link?: string | null;
}

export interface AppleCalendarStatus {
  supported: boolean;
  state?: string;
  enabled?: boolean;
}

export interface AppleCalendar {
  id: string;
  title: string;
  sourceTitle: string;
  kind: string;
  included: boolean;
}

/** Google's or Microsoft's connection; null when not connected. */
export interface CalendarConnection {
  email?: string | null;
  connected_at?: string | null;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface CalendarDeps {
  invoke: Invoke;
  /** Tells the pages that calendar data changed. */
  changed(): void;
}

const defaultDeps: CalendarDeps = {
  invoke: shellInvoke,
  changed: () => window.dispatchEvent(new Event(CALENDAR_CHANGED_EVENT)),
};

/** Whether the Mac's calendar can be read now. */
export function appleCalendarUsable(status: AppleCalendarStatus | null | undefined): boolean {
  return !!status?.supported && status.state === "authorized" && status.enabled !== false;
}

function listOr<T>(value: unknown): T[] {
  return Array.isArray(value) ? (value as T[]) : [];
}

async function readOr<T>(read: () => Promise<T>, fallback: T, what: string): Promise<T> {
  try {
    return await read();
  } catch (e) {
    console.error(`[calendar] ${what} failed:`, e);
    return fallback;
  }
}

async function changing<T>(deps: CalendarDeps, change: () => Promise<T>): Promise<T> {
  const result = await change();
  deps.changed();
  return result;
}

export function createAppleCalendarService(deps: CalendarDeps = defaultDeps) {
  const { invoke } = deps;
  return {
    status: () => readOr(() => invoke<AppleCalendarStatus>("eventkit_status"), { supported: false }, "eventkit_status"),
    connect: () => changing(deps, () => invoke<AppleCalendarStatus>("eventkit_connect")),
    disconnect: () => changing(deps, () => invoke<void>("eventkit_disconnect")),
    calendars: () => readOr(async () => listOr<AppleCalendar>(await invoke("eventkit_calendars")), [], "eventkit_calendars"),
    setCalendarIncluded: (id: string, included: boolean) =>
      changing(deps, () => invoke<void>("eventkit_set_calendar_included", { id, included })),
    getUpcomingEvents: (limit: number) =>
      readOr(async () => listOr<UpcomingEvent>(await invoke("eventkit_upcoming_events", { limit })), [], "eventkit_upcoming_events"),
  };
}

interface ConnectedCommands {
  status: string;
  upcoming: string;
  connect: string;
  disconnect: string;
}

function createConnectedService(commands: ConnectedCommands, deps: CalendarDeps) {
  const { invoke } = deps;
  return {
    getStatus: () =>
      readOr(async () => (await invoke<CalendarConnection | null>(commands.status)) ?? null, null as CalendarConnection | null, commands.status),
    getUpcomingEvents: (limit: number) =>
      readOr(async () => listOr<UpcomingEvent>(await invoke(commands.upcoming, { limit })), [], commands.upcoming),
    /** Answers the connected account's address. */
    connect: () => changing(deps, () => invoke<string>(commands.connect)),
    disconnect: () => changing(deps, () => invoke<void>(commands.disconnect)),
  };
}

export const createGoogleCalendarService = (deps: CalendarDeps = defaultDeps) =>
  createConnectedService(
    {
      status: "api_get_calendar_connection_status",
      upcoming: "api_get_upcoming_calendar_events",
      connect: "api_connect_google_calendar",
      disconnect: "api_disconnect_google_calendar",
    },
    deps,
  );

export const createMicrosoftCalendarService = (deps: CalendarDeps = defaultDeps) =>
  createConnectedService(
    {
      status: "api_get_microsoft_calendar_connection_status",
      upcoming: "api_get_upcoming_microsoft_calendar_events",
      connect: "api_connect_microsoft_calendar",
      disconnect: "api_disconnect_microsoft_calendar",
    },
    deps,
  );

export const appleCalendarService = createAppleCalendarService();
export const googleCalendarService = createGoogleCalendarService();
export const microsoftCalendarService = createMicrosoftCalendarService();

/** The line the settings show for the Mac calendar's permission, or null when there is none to show. */
export function calendarPermissionText(status: AppleCalendarStatus | null | undefined): string | null {
  if (!status?.supported) return null;
  switch (status.state) {
    case "denied":
      return "Calendar access is off. Turn it on in System Settings › Privacy & Security › Calendars.";
    case "restricted":
      return "Calendar access is restricted on this Mac.";
    case "write_only":
      return "Brisel can add events but not read them. Allow full access in System Settings › Privacy & Security › Calendars.";
    default:
      return null;
  }
}

/** Which of the connected calendars this build can sign in to (a build without a client id cannot). */
export interface CalendarSignIns {
  google: boolean;
  microsoft: boolean;
}

export const ALL_SIGN_INS: CalendarSignIns = { google: true, microsoft: true };
export const GOOGLE_UNAVAILABLE = "Google Calendar isn't available in this version of Brisel.";
export const OUTLOOK_UNAVAILABLE = "Microsoft Outlook Calendar isn't available in this version of Brisel.";

/** The sign-ins this build can start; when the back end cannot say, both are offered as before. */
export async function calendarSignIns(invoke: Invoke = shellInvoke): Promise<CalendarSignIns> {
  try {
    const answer = await invoke<Partial<CalendarSignIns> | null>("api_get_calendar_sign_in_availability");
    return { google: answer?.google !== false, microsoft: answer?.microsoft !== false };
  } catch (e) {
    console.error("[calendar] api_get_calendar_sign_in_availability failed:", e);
    return ALL_SIGN_INS;
  }
}

/** Whether this build can connect any calendar at all: the computer's own, or a sign-in. */
export async function calendarConnectable(): Promise<boolean> {
  const [apple, signIns] = await Promise.all([appleCalendarService.status(), calendarSignIns()]);
  return !!apple?.supported || signIns.google || signIns.microsoft;
}
