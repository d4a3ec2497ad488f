// The Notifications tab: the meeting-reminder lead time (coupled with meeting detection) and which
// notifications the application raises. Each write reads the stored record afresh and changes only
// its own fields, so a value set elsewhere since the tab was read is kept.
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { Analytics } from "../analytics/Analytics";
import { calendarConnectable } from "../calendar/calendarServices";
import { REMINDER_CHOICES, reminderChoice, type ReminderChoice, type ReminderPreferences } from "../calendar/calendarSettings";
import { useConfig, type NotificationSettings } from "../config/ConfigProvider";
import { NO_TRAY, useDesktopSupport } from "../lib/desktopSupport";
import { describeError } from "../lib/errorText";
import { invoke } from "../lib/ipc";
import { deviceNoun } from "../shell/device";
import { NO_NOTIFICATIONS_SETTINGS, NO_NOTIFICATIONS_TITLE } from "../shell/notificationService";
import { readAppPreferences } from "./appPreferences";
import { SegmentedControl, SettingsRow, SettingsSection, ToggleRow } from "./kit";

type Switchable = "show_transcription_complete" | "show_import_finished" | "show_reminders_when_window_closed";

const preferencesOf = (s: NotificationSettings | null): Record<string, unknown> =>
  s && typeof s.notification_preferences === "object" && s.notification_preferences ? (s.notification_preferences as Record<string, unknown>) : {};

/** The record with some of its notification preferences changed and every other field kept. */
export function withPreferences(settings: NotificationSettings, change: Record<string, unknown>): NotificationSettings {
  return { ...settings, notification_preferences: { ...preferencesOf(settings), ...change } };
}

/** Meeting detection after a reminder choice: on with reminders, off without, kept when only the minutes change. */
export function detectionAfter(choice: ReminderChoice, remindersWereOn: boolean, detecting: boolean): boolean {
  return choice !== "off" && (!remindersWereOn || detecting);
}

export function reminderPreferencesOf(settings: NotificationSettings | null): ReminderPreferences {
  const p = preferencesOf(settings);
  return {
    show_meeting_reminders: p.show_meeting_reminders === true,
    meeting_reminder_minutes: Array.isArray(p.meeting_reminder_minutes) ? p.meeting_reminder_minutes.filter((m): m is number => typeof m === "number") : [],
  };
}

export const DENIED_WHERE = "the notification settings of your desktop";

/** The reminders' description: what they remind of, and that nothing does here without calendars. */
export function remindersDescription(calendars: boolean, device: string): string {
  if (!calendars) {
    return `Calendars aren't available in this version of Brisel, so there is no calendar meeting to be reminded of. On, a video meeting that opens on this ${device} still offers Record.`;
  }
  return `Before a calendar meeting, with a Record button. Detection stays on this ${device}.`;
}


export function NotificationsTab() {
  const support = useDesktopSupport();
  const { notificationSettings, loadPreferences, changeNotificationSettings } = useConfig();
  const [detecting, setDetecting] = useState<boolean | null>(null);
  const [denied, setDenied] = useState(false);
  const [unavailable, setUnavailable] = useState(false);
  const [settled, setSettled] = useState<NotificationSettings | null>(null);
  const [calendars, setCalendars] = useState(true);

  useEffect(() => {
    let live = true;
    void calendarConnectable().then((v) => live && setCalendars(v));
    void loadPreferences();
    // The provider's copy is read once per page; the tab reads its own on every visit.
    invoke<NotificationSettings | null>("get_notification_settings").then(
      (s) => live && s && setSettled(s),
      () => {},
    );
    readAppPreferences().then(
      (p) => live && setDetecting(p.auto_detect_meetings === true),
      (e) => console.error("[settings] Failed to read the preferences:", e),
    );
    const readPermission = () => {
      void invoke<string>("notification_permission_state").then(
        (state) => live && setDenied(state === "denied"),
        () => live && setDenied(false),
      );
      // A desktop without a notification service shows none; a failed question counts as one that does.
      void invoke<boolean>("is_notification_system_ready").then(
        (ready) => live && setUnavailable(ready === false),
        () => live && setUnavailable(false),
      );
    };
    readPermission();
    window.addEventListener("focus", readPermission);
    return () => {
      live = false;
      window.removeEventListener("focus", readPermission);
    };
  }, [loadPreferences]);

  const settings = settled ?? notificationSettings;
  const loaded = settings !== null;
  const prefs = preferencesOf(settings);
  const reminders = reminderPreferencesOf(settings);

  const chooseReminder = async (value: string) => {
    const choice = value as ReminderChoice;
    const on = choice !== "off";
    const before = detecting;
    const detect = detectionAfter(choice, reminders.show_meeting_reminders, detecting === true);
    setDetecting(detect);
    try {
      const [written] = await Promise.all([
        changeNotificationSettings((fresh) =>
          withPreferences(fresh, on ? { show_meeting_reminders: true, meeting_reminder_minutes: [Number(choice)] } : { show_meeting_reminders: false }),
        ),
        invoke("set_auto_detect_meetings", { enabled: detect }),
      ]);
      setSettled(written);
      Analytics.trackSettingsChanged("meeting_reminders", choice);
    } catch (e) {
      setDetecting(before);
      toast.error("Could not change the reminder", { description: describeError(e) });
    }
  };

  const changeSwitch = async (field: Switchable, value: boolean) => {
    try {
      setSettled(await changeNotificationSettings((fresh) => withPreferences(fresh, { [field]: value })));
      Analytics.trackSettingsChanged(`notification_${field}`, String(value));
    } catch (e) {
      toast.error("Could not change the notification", { description: describeError(e) });
    }
  };

  const flag = (field: Switchable, fallback: boolean) => (loaded && typeof prefs[field] === "boolean" ? (prefs[field] as boolean) : fallback);
  const device = deviceNoun();
  return (
    <SettingsSection>
      {denied && (
        <div className="settings-status" role="status">
          <p className="settings-row-title">Reminders are off</p>
          <p className="settings-row-description">{`Brisel cannot notify you while notifications are refused. Turn them on in ${DENIED_WHERE}. Recording still works.`}</p>
        </div>
      )}
      {unavailable && !denied && (
        <div className="settings-status" role="status" data-notifications="unavailable">
          <p className="settings-row-title">{NO_NOTIFICATIONS_TITLE}</p>
          <p className="settings-row-description">{NO_NOTIFICATIONS_SETTINGS}</p>
        </div>
      )}
      <SettingsRow title="Meeting reminders" description={remindersDescription(calendars, device)}>
        <SegmentedControl
          label="Meeting reminders"
          options={REMINDER_CHOICES}
          value={loaded ? reminderChoice(reminders) : undefined}
          disabled={!loaded || detecting === null}
          onValueChange={(v) => void chooseReminder(v)}
        />
      </SettingsRow>
      <ToggleRow
        title="Write-up is ready"
        description={unavailable ? "Shown once this desktop runs a notification service." : "With Open and Send buttons."}
        value={flag("show_transcription_complete", false)}
        disabled={!loaded}
        onCheckedChange={(v) => void changeSwitch("show_transcription_complete", v)}
      />
      <ToggleRow title="Import finished" value={flag("show_import_finished", true)} disabled={!loaded} onCheckedChange={(v) => void changeSwitch("show_import_finished", v)} />
      <ToggleRow
        title="When the window is closed"
        description={support?.tray === false ? `Reminders still come while the window is closed. ${NO_TRAY}` : "Reminders come from the tray icon."}
        value={flag("show_reminders_when_window_closed", true)}
        disabled={!loaded}
        onCheckedChange={(v) => void changeSwitch("show_reminders_when_window_closed", v)}
      />
    </SettingsSection>
  );
}
