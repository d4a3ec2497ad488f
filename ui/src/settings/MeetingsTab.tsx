// The Meetings tab: the three calendar sources and which of the Mac's calendars count.
import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import {
  CALENDAR_CHANGED_EVENT,
  appleCalendarService,
  appleCalendarUsable,
  calendarPermissionText,
  calendarSignIns,
  GOOGLE_UNAVAILABLE,
  googleCalendarService,
  OUTLOOK_UNAVAILABLE,
  microsoftCalendarService,
  type AppleCalendar,
  type AppleCalendarStatus,
  type CalendarConnection,
  type CalendarSignIns,
} from "../calendar/calendarServices";
import { calendarKindNote, groupCalendars } from "../calendar/calendarSettings";
import { describeError } from "../lib/errorText";
import { invoke } from "../lib/ipc";
import { deviceNoun } from "../shell/device";
import { ActionRow, ConfirmDialog, Eyebrow, SettingsRow, SettingsSection, ToggleRow } from "./kit";

const BLOCKED = ["denied", "restricted", "write_only"];

/** The Apple Calendar row's description and button for a status. */
export function appleRow(status: AppleCalendarStatus, busy: boolean, device: string): { description: string; action: string; blocked: boolean } {
  const state = status.state ?? "";
  const blocked = BLOCKED.includes(state);
  const on = appleCalendarUsable(status);
  const description =
    calendarPermissionText(status)?.replace("this Mac", `this ${device}`) ??
    (on ? `On. Every calendar on this ${device}, read here and nowhere else.` : `Uses the calendars already on this ${device}. No sign-in.`);
  const action = busy ? "Working…" : blocked ? "Open Settings" : on ? "Turn off" : state === "not_determined" ? "Allow" : "Turn on";
  return { description, action, blocked };
}

interface Connected {
  label: string;
  statusCommand: string;
  service: typeof googleCalendarService;
  signIn: keyof CalendarSignIns;
  unavailable: string;
}

const CONNECTED: Connected[] = [
  { label: "Google Calendar", statusCommand: "api_get_calendar_connection_status", service: googleCalendarService, signIn: "google", unavailable: GOOGLE_UNAVAILABLE },
  {
    label: "Microsoft Outlook Calendar",
    statusCommand: "api_get_microsoft_calendar_connection_status",
    service: microsoftCalendarService,
    signIn: "microsoft",
    unavailable: OUTLOOK_UNAVAILABLE,
  },
];

/** A calendar this build cannot sign in to says so up front, rather than offering a Connect that can only fail. */
function ConnectedRow({ source, canSignIn }: { source: Connected; canSignIn: boolean }) {
  const { label } = source;
  const [status, setStatus] = useState<CalendarConnection | null | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [confirming, setConfirming] = useState(false);

  const load = useCallback(async () => {
    try {
      const answer = await invoke<CalendarConnection | null>(source.statusCommand);
      setStatus(answer ?? null);
    } catch (e) {
      console.error(`[settings] ${label} status:`, e);
      setStatus(null);
      toast.error(`Failed to load ${label} connection status`);
    }
  }, [source, label]);

  useEffect(() => {
    void load();
  }, [load]);

  const connect = async () => {
    setBusy(true);
    try {
      const email = await source.service.connect();
      toast.success(`Connected as ${email}`);
    } catch (e) {
      toast.error(`Failed to connect ${label}`, { description: describeError(e), duration: 30_000 });
    } finally {
      setBusy(false);
    }
    await load();
  };

  const disconnect = async () => {
    setBusy(true);
    try {
      await source.service.disconnect();
      toast.success(`${label} disconnected`);
    } catch (e) {
      toast.error(`Failed to disconnect ${label}`, { description: describeError(e) });
    } finally {
      setBusy(false);
    }
    await load();
  };

  const loading = status === undefined;
  const connected = !!status;
  if (!canSignIn && !connected && !loading) return <SettingsRow title={label} description={source.unavailable} />;
  return (
    <>
      <ActionRow
        title={label}
        description={loading ? "Loading…" : connected ? `Connected as ${status?.email ?? ""}` : "Not connected"}
        actionLabel={busy ? "Working…" : connected ? "Disconnect" : "Connect"}
        disabled={loading || busy}
        onAction={() => (connected ? setConfirming(true) : void connect())}
      />
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title={`Disconnect ${label}?`}
        body="This removes the stored connection. Upcoming meetings from it stop appearing on Home."
        confirmLabel="Disconnect"
        onConfirm={() => void disconnect()}
      />
    </>
  );
}

export function MeetingsTab() {
  const [apple, setApple] = useState<AppleCalendarStatus>({ supported: false });
  const [calendars, setCalendars] = useState<AppleCalendar[]>([]);
  const [busy, setBusy] = useState(false);
  const [signIns, setSignIns] = useState<CalendarSignIns | null>(null);

  const loadCalendars = useCallback(async () => setCalendars(await appleCalendarService.calendars()), []);
  const loadApple = useCallback(async () => setApple(await appleCalendarService.status()), []);

  useEffect(() => {
    let live = true;
    void calendarSignIns().then((v) => live && setSignIns(v));
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    void loadApple();
    void loadCalendars();
    const reload = () => void loadCalendars();
    window.addEventListener(CALENDAR_CHANGED_EVENT, reload);
    return () => window.removeEventListener(CALENDAR_CHANGED_EVENT, reload);
  }, [loadApple, loadCalendars]);

  const device = deviceNoun();
  const row = appleRow(apple, busy, device);
  const on = appleCalendarUsable(apple);

  const pressApple = async () => {
    setBusy(true);
    try {
      if (row.blocked) await invoke("open_system_settings", { preferencePane: "Privacy_Calendars" });
      else if (on) await appleCalendarService.disconnect();
      else await appleCalendarService.connect();
      await loadApple();
    } catch (e) {
      toast.error("Could not change Apple Calendar", { description: describeError(e) });
    } finally {
      setBusy(false);
    }
  };

  const include = async (id: string, included: boolean) => {
    setCalendars((list) => list.map((c) => (c.id === id ? { ...c, included } : c)));
    try {
      await appleCalendarService.setCalendarIncluded(id, included);
    } catch (e) {
      toast.error("Could not change that calendar", { description: describeError(e) });
      await loadCalendars();
    }
  };

  return (
    <>
      <SettingsSection
        title="Calendars"
        description="Titles and attendees inside a meeting's recorded window are read live to suggest speaker names. Nothing is stored unless you apply a suggestion."
      >
        {apple.supported && <ActionRow title="Apple Calendar" description={row.description} actionLabel={row.action} disabled={busy} onAction={() => void pressApple()} />}
        {CONNECTED.map((source) => (
          <ConnectedRow key={source.label} source={source} canSignIn={signIns?.[source.signIn] ?? true} />
        ))}
      </SettingsSection>
      {on && calendars.length > 0 && (
        <SettingsSection
          title="Calendars to use"
          description={`Pick the calendars on this ${device} that count for Home and meeting reminders. Events marked free, all-day, cancelled or declined are always skipped.`}
        >
          {groupCalendars(calendars).map((group) => (
            <div key={group.name} className="settings-calendar-group">
              <Eyebrow text={group.name} />
              {group.calendars.map((c) => (
                <ToggleRow key={c.id} title={c.title} description={calendarKindNote(c.kind) ?? undefined} value={c.included} onCheckedChange={(v) => void include(c.id, v)} />
              ))}
            </div>
          ))}
        </SettingsSection>
      )}
    </>
  );
}
