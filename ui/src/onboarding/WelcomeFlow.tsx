// Step 1 of setup: the welcome screens, which ask for the permissions a meeting recorder needs.
// Which screen shows is not stored: a restart begins again at the intro.
import * as ProgressBar from "@radix-ui/react-progress";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import {
  ALL_SIGN_INS,
  appleCalendarService,
  calendarPermissionText,
  calendarSignIns,
  GOOGLE_UNAVAILABLE,
  OUTLOOK_UNAVAILABLE,
  type CalendarSignIns,
  googleCalendarService,
  microsoftCalendarService,
  type AppleCalendarStatus,
} from "../calendar/calendarServices";
import { errorText } from "../lib/errorText";
import { invoke } from "../lib/ipc";
import { deviceNoun } from "../shell/device";
import { NO_NOTIFICATIONS_SETUP, NO_NOTIFICATIONS_TITLE } from "../shell/notificationService";
import { ProductMark } from "../shell/ProductMark";
import { useOpenSoundSettings } from "../shell/soundSettings";
import { useWindowEvent } from "../shell/useWindowEvent";
import { useOnboarding } from "./OnboardingProvider";

export const WELCOME_SCREENS = ["intro", "microphone", "callAudio", "calendar", "notifications"] as const;

/** "A", "A and B", "A, B and C". */
const listText = (items: string[]) => (items.length < 2 ? items.join("") : `${items.slice(0, -1).join(", ")} and ${items[items.length - 1]}`);
export type WelcomeScreen = (typeof WELCOME_SCREENS)[number];
/** The steps the setup counts: each welcome screen, then the install step, in one count. */
export const SETUP_STEPS = WELCOME_SCREENS.length + 1;

interface ScreenProps {
  title: string;
  body: string;
  points?: string[];
  numbered?: boolean;
  children: ReactNode;
  extra?: ReactNode;
}

function Screen({ title, body, points, numbered, children, extra }: ScreenProps) {
  return (
    <section className="setup-screen">
      <ProductMark size={56} />
      <h1 className="setup-title">{title}</h1>
      <p className="setup-body serif">{body}</p>
      {points && (
        <ol className="setup-points">
          {points.map((p, i) => (
            <li key={p}>
              {numbered && <span className="mono">{String(i + 1).padStart(2, "0")}</span>} {p}
            </li>
          ))}
        </ol>
      )}
      {extra}
      <div className="setup-actions">{children}</div>
    </section>
  );
}

function Button({ primary, onClick, disabled, children }: { primary?: boolean; onClick(): void; disabled?: boolean; children: ReactNode }) {
  return (
    <button type="button" className={primary ? "primary" : "secondary"} onClick={onClick} disabled={disabled}>
      {children}
    </button>
  );
}

export function WelcomeFlow() {
  const onboarding = useOnboarding();
  const [screen, setScreen] = useState<WelcomeScreen>("intro");
  const [asking, setAsking] = useState(false);
  const soundSettings = useOpenSoundSettings("[Onboarding]");
  const [calendar, setCalendar] = useState<AppleCalendarStatus | null>(null);
  const [signIns, setSignIns] = useState<CalendarSignIns>(ALL_SIGN_INS);
  const device = deviceNoun();
  const index = WELCOME_SCREENS.indexOf(screen) + 1;
  const total = SETUP_STEPS;

  const skipPermissions = () => {
    onboarding.setPermissionsSkipped(true);
    onboarding.goToStep(2);
  };

  useEffect(() => {
    if (screen !== "calendar") return;
    void appleCalendarService.status().then(setCalendar);
    void calendarSignIns().then(setSignIns);
  }, [screen]);

  const asking_ = useRef(false);
  const askMicrophone = useCallback(async () => {
    if (asking_.current) return;
    asking_.current = true;
    setAsking(true);
    let granted = false;
    try {
      granted = (await invoke<boolean>("trigger_microphone_permission")) === true;
    } catch {
      granted = false;
    }
    asking_.current = false;
    setAsking(false);
    onboarding.setPermissionStatus("microphone", granted ? "authorized" : "denied");
    if (granted) setScreen("callAudio");
  }, [onboarding]);

  // Reminders are kept on whatever the answer: a desktop that gains a notification service shows
  // them from then on. One that has none is told so before setup moves on.
  const [noNotifications, setNoNotifications] = useState(false);
  const turnOnReminders = async () => {
    setAsking(true);
    let ready = true;
    try {
      await invoke("start_notification_system");
      ready = (await invoke<boolean>("is_notification_system_ready")) === true;
    } catch (e) {
      console.error("[Onboarding] Notification setup failed:", e);
    }
    setAsking(false);
    if (ready) onboarding.goToStep(2);
    else setNoNotifications(true);
  };

  const denied = screen === "microphone" && onboarding.permissions.microphone === "denied";
  // Coming back from System Settings asks again, so allowing it there moves on without a press.
  useWindowEvent("focus", () => {
    if (denied) void askMicrophone();
  });

  let content: ReactNode;
  if (screen === "intro") {
    content = (
      <Screen
        title={`Meetings, remembered. On your ${device} only.`}
        body="Press Record in the room or on a call. Brisel listens in any language and writes what was decided, who does what, and what was left open. Nothing is uploaded unless you turn on Brisel Cloud."
        points={["Record the room or a call", "Read the outcome, ask it anything", "Send it where your work lives"]}
        numbered
      >
        <Button primary onClick={() => setScreen("microphone")}>
          Continue
        </Button>
        <Button onClick={skipPermissions}>Not now</Button>
      </Screen>
    );
  } else if (denied) {
    content = (
      <Screen
        title="Brisel cannot hear anything."
        body="Microphone access is off, so there is nothing for Brisel to record. Everything else — saved meetings, search, export — still works."
        extra={
          <div className="setup-note">
            <h2>Where to turn it on</h2>
            <p>The sound settings of your desktop → Input: choose a microphone and turn it up</p>
            {soundSettings.problem && <p role="alert">{soundSettings.problem}</p>}
          </div>
        }
      >
        <Button onClick={skipPermissions}>Continue without recording</Button>
        <Button primary onClick={() => void soundSettings.open()}>
          Open Sound Settings
        </Button>
      </Screen>
    );
  } else if (screen === "microphone") {
    content = (
      <Screen
        title="Brisel needs the microphone."
        body={`That is the one permission Brisel needs to record. Audio is transcribed on this ${device} and never leaves it unless you turn on Brisel Cloud.`}
        points={["Microphone, only while recording", "No account, no upload", "You can revoke it in Settings"]}
      >
        <Button primary onClick={() => void askMicrophone()} disabled={asking}>
          Allow microphone
        </Button>
        <Button onClick={skipPermissions}>Not now</Button>
      </Screen>
    );
  } else if (screen === "callAudio") {
    content = (
      <Screen
        title="Hear the other side of calls."
        body={`To record a call, Brisel also records the sound this ${device} plays. Brisel only listens while you record, and the audio stays on this ${device} unless you choose Brisel Cloud.`}
        points={["System audio, only while recording", "Needed for calls, not for the room"]}
      >
        <Button
          primary
          onClick={() =>
            void invoke("api_request_call_audio_permission")
              .catch((e) => console.error("[Onboarding] System audio request failed:", e))
              .finally(() => setScreen("calendar"))
          }
        >
          Allow system audio
        </Button>
        <Button onClick={() => setScreen("calendar")}>Not now</Button>
      </Screen>
    );
  } else if (screen === "calendar") {
    const mac = !!calendar?.supported;
    const connect = (service: { connect(): Promise<unknown> }, failure: string) => async () => {
      try {
        await service.connect();
        setScreen("notifications");
      } catch (e) {
        toast.error(failure, { description: errorText(e) });
      }
    };
    const connectMac = async () => {
      try {
        const status = await appleCalendarService.connect();
        if (status?.state === "authorized") return setScreen("notifications");
        toast.error("Brisel cannot read your calendars", { description: calendarPermissionText(status) ?? "Access was not given." });
      } catch (e) {
        toast.error("Could not use Apple Calendar", { description: errorText(e) });
      }
    };
    // A calendar this build cannot connect is said to be unavailable, not offered as a button
    // that can only fail.
    const sources = [mac && "Apple Calendar", signIns.google && "Google", signIns.microsoft && "Outlook"].filter((s): s is string => !!s);
    const unavailable = [!signIns.google && GOOGLE_UNAVAILABLE, !signIns.microsoft && OUTLOOK_UNAVAILABLE].filter((s): s is string => !!s);
    content = (
      <Screen
        title="See today’s meetings."
        body={`Brisel reads your calendar to show what is next. The events stay on this ${device}.`}
        points={[...(sources.length > 0 ? [`Works with ${listText(sources)}`] : []), "Uses title, time, place and attendees", "Disconnect any time in Settings"]}
        extra={
          unavailable.length > 0 && (
            <div className="setup-note" data-calendars="unavailable">
              {unavailable.map((text) => (
                <p key={text}>{text}</p>
              ))}
            </div>
          )
        }
      >
        {mac && (
          <Button primary onClick={() => void connectMac()}>
            Use the calendars on this {device}
          </Button>
        )}
        {signIns.google && (
          <Button primary={!mac} onClick={() => void connect(googleCalendarService, "Could not connect Google Calendar")()}>
            Connect Google Calendar
          </Button>
        )}
        {signIns.microsoft && (
          <Button primary={!mac && !signIns.google} onClick={() => void connect(microsoftCalendarService, "Could not connect Outlook Calendar")()}>
            Connect Outlook Calendar
          </Button>
        )}
        {sources.length > 0 ? (
          <Button onClick={() => setScreen("notifications")}>Not now</Button>
        ) : (
          <Button primary onClick={() => setScreen("notifications")}>
            Continue
          </Button>
        )}
      </Screen>
    );
  } else {
    content = (
      <Screen
        title="A reminder before each meeting"
        body="Brisel tells you 5 minutes ahead, so you remember to record. It also tells you when a write-up is ready. Nothing is sent anywhere."
        extra={
          noNotifications && (
            <div className="setup-note" role="status" data-notifications="unavailable">
              <p>{NO_NOTIFICATIONS_TITLE}</p>
              <p>{NO_NOTIFICATIONS_SETUP}</p>
            </div>
          )
        }
      >
        {noNotifications ? (
          <Button primary onClick={() => onboarding.goToStep(2)}>
            Continue
          </Button>
        ) : (
          <>
            <Button primary onClick={() => void turnOnReminders()} disabled={asking}>
              Turn on reminders
            </Button>
            <Button onClick={() => onboarding.goToStep(2)}>Not now</Button>
          </>
        )}
      </Screen>
    );
  }

  return (
    <div className="setup-welcome" data-screen={denied ? "microphoneDenied" : screen}>
      <header className="setup-progress">
        <span>
          Step {index} of {total}
        </span>
        <ProgressBar.Root className="progress" value={(index / total) * 100} aria-label="Setup progress">
          <ProgressBar.Indicator className="progress-fill" style={{ width: `${(index / total) * 100}%` }} />
        </ProgressBar.Root>
      </header>
      {content}
    </div>
  );
}
