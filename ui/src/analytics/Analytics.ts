// Usage analytics as the pages drive it: wrappers of the back end's analytics commands, the local
// bookkeeping in "analytics.json" (user id, first launch, daily use, meeting counts) and the
// page-side events. The user's consent is held by the consent provider; nothing here sends before
// `init` has succeeded. No operation throws except `init`: a report never fails its caller.
import { invoke } from "../lib/ipc";
import { openStore, type KeyValueStore } from "./store";

export const ANALYTICS_STORE = "analytics.json";
export type Properties = Record<string, string>;

/** Seams the tests replace: the clock, the random source, the session storage and the store. */
export const analyticsEnv = {
  now: () => Date.now(),
  random: () => Math.random(),
  userAgent: () => navigator.userAgent,
  sessionStorage: (): Pick<Storage, "getItem" | "setItem" | "removeItem"> => window.sessionStorage,
  openStore: (): Promise<KeyValueStore> => openStore(ANALYTICS_STORE),
};

const log = (what: string, e: unknown) => console.error(`Failed to ${what}:`, e);

function utcDate(ms: number): string {
  return new Date(ms).toISOString().slice(0, 10);
}

function newUserId(): string {
  return `user_${analyticsEnv.now()}_${analyticsEnv.random().toString(36).substring(2, 11)}`;
}

/** The error code a transcription error is reported under; none for a provider cooling down. */
export function getTranscriptionErrorCode(message: string): string | null {
  const text = message.toLowerCase();
  if (/\bcool(?:ing)?(?:\s|-)?down\b/.test(text)) return null;
  if (["http 401", "unauthorized", "invalid provider token", "invalid api key", "authentication failed"].some((s) => text.includes(s))) {
    return "auth_rejected";
  }
  if (["ort error", "onnxruntime", "onnx runtime"].some((s) => text.includes(s))) return "ort_failed";
  return "transcription_failed";
}

export interface DeviceInfo {
  platform: string;
  os_version: string;
  architecture: string;
}

/** What the web view's user-agent text says of the device. */
export function deviceInfoOf(userAgent: string): DeviceInfo {
  const ua = userAgent.toLowerCase();
  const platform = ua.includes("mac") ? "macOS" : ua.includes("win") ? "Windows" : ua.includes("linux") ? "Linux" : "unknown";
  const architecture =
    ua.includes("arm") || ua.includes("aarch64") ? "aarch64" : ua.includes("x86_64") || ua.includes("x64") ? "x86_64" : ua.includes("x86") ? "x86" : "unknown";
  return { platform, os_version: `${platform} (${userAgent})`, architecture };
}

export interface SavedSegment {
  text: string;
  audio_start_time?: number | null;
  audio_end_time?: number | null;
}

export interface MeetingFigures {
  durationSeconds: number;
  segments: number;
  words: number;
  wordsPerMinute: number;
}

/** The figures of a saved meeting, from its transcript segments. */
export function meetingFigures(segments: SavedSegment[]): MeetingFigures {
  let durationSeconds = 0;
  if (segments.length > 0 && segments[0].audio_start_time != null) {
    const last = segments[segments.length - 1];
    durationSeconds = last.audio_end_time ?? last.audio_start_time ?? 0;
  }
  const words = segments.reduce((sum, s) => sum + s.text.split(/\s+/).filter((w) => w !== "").length, 0);
  const wordsPerMinute = durationSeconds > 0 ? words / (durationSeconds / 60) : 0;
  return { durationSeconds, segments: segments.length, words, wordsPerMinute };
}

export class Analytics {
  static initialized = false;
  static currentUserId: string | null = null;
  static initializationPromise: Promise<void> | null = null;
  static reportedTranscriptionErrorCodes = new Set<string>();
  static sessionStartTime: number | null = null;
  static meetingsInSession = 0;
  static deviceInfo: DeviceInfo | null = null;

  /** Forgets every page-side state (a page reload does the same). */
  static reset(): void {
    Analytics.initialized = false;
    Analytics.currentUserId = null;
    Analytics.initializationPromise = null;
    Analytics.reportedTranscriptionErrorCodes = new Set();
    Analytics.sessionStartTime = null;
    Analytics.meetingsInSession = 0;
    Analytics.deviceInfo = null;
  }

  static async init(): Promise<void> {
    if (Analytics.initialized) return;
    if (!Analytics.initializationPromise) {
      Analytics.initializationPromise = invoke("init_analytics")
        .then(() => {
          Analytics.initialized = true;
        })
        .catch((e) => {
          Analytics.initializationPromise = null;
          console.error("Failed to initialize analytics:", e);
          throw e;
        });
    }
    return Analytics.initializationPromise;
  }

  static async disable(): Promise<void> {
    try {
      await invoke("disable_analytics");
      Analytics.initialized = false;
      Analytics.currentUserId = null;
      Analytics.initializationPromise = null;
      Analytics.reportedTranscriptionErrorCodes.clear();
    } catch (e) {
      log("disable analytics", e);
    }
  }

  static async track(eventName: string, properties?: Properties): Promise<void> {
    if (!Analytics.initialized) {
      console.warn("Analytics not initialized");
      return;
    }
    try {
      await invoke("track_event", { eventName, properties });
    } catch (e) {
      log(`track event ${eventName}`, e);
    }
  }

  static async identify(userId: string, properties?: Properties): Promise<void> {
    if (!Analytics.initialized) {
      console.warn("Analytics not initialized");
      return;
    }
    try {
      await invoke("identify_user", { userId, properties });
      Analytics.currentUserId = userId;
    } catch (e) {
      log("identify user", e);
    }
  }

  static async startSession(userId: string): Promise<string | null> {
    if (!Analytics.initialized) {
      console.warn("Analytics not initialized");
      return null;
    }
    try {
      const sessionId = await invoke<string>("start_analytics_session", { userId });
      Analytics.currentUserId = userId;
      Analytics.reportedTranscriptionErrorCodes.clear();
      return sessionId;
    } catch (e) {
      log("start analytics session", e);
      return null;
    }
  }

  // Wrappers that send nothing, silently, before `init`.
  private static async quiet(command: string, what: string, args: Record<string, unknown> = {}): Promise<void> {
    if (!Analytics.initialized) return;
    try {
      await invoke(command, args);
    } catch (e) {
      log(what, e);
    }
  }
  static endSession = () => Analytics.quiet("end_analytics_session", "end analytics session");
  static cleanup = () => Analytics.endSession();
  static trackDailyActiveUser = () => Analytics.quiet("track_daily_active_user", "track daily active user");
  static trackUserFirstLaunch = () => Analytics.quiet("track_user_first_launch", "track user first launch");
  static trackSettingsChanged = (settingType: string, newValue: string) =>
    Analytics.quiet("track_settings_changed", "track settings changed", { settingType, newValue });

  static trackAppStarted = () => Analytics.track("app_started", { timestamp: new Date(analyticsEnv.now()).toISOString() });
  static trackPageView = (page: string) => Analytics.track(`page_view_${page}`, { page });
  static trackButtonClick = (button: string, location?: string) =>
    Analytics.track(`button_click_${button}`, location === undefined ? { button } : { button, location });
  static trackError = (errorType: string, errorMessage: string) =>
    Analytics.track("error", { error_type: errorType, error_message: errorMessage });

  /** Resolves true once `init` has succeeded, checking every 100 ms up to `limitMs`. */
  static async waitForInitialization(limitMs = 5000): Promise<boolean> {
    const deadline = analyticsEnv.now() + limitMs;
    while (!Analytics.initialized) {
      if (analyticsEnv.now() >= deadline) return false;
      await new Promise((r) => setTimeout(r, 100));
    }
    return true;
  }

  static async trackBackendConnection(success: boolean, error?: string): Promise<void> {
    if (!(await Analytics.waitForInitialization())) {
      console.warn("Analytics not initialized within timeout, skipping backend connection tracking");
      return;
    }
    try {
      await invoke("track_event", {
        eventName: "backend_connection",
        properties: { success: String(success), error: error ?? "", timestamp: new Date(analyticsEnv.now()).toISOString() },
      });
    } catch (e) {
      log("track backend connection", e);
    }
  }

  static async trackTranscriptionError(message: string): Promise<void> {
    if (!Analytics.initialized) {
      console.warn("Analytics not initialized, skipping transcription error tracking");
      return;
    }
    const code = getTranscriptionErrorCode(message);
    if (code === null || Analytics.reportedTranscriptionErrorCodes.has(code)) return;
    Analytics.reportedTranscriptionErrorCodes.add(code);
    try {
      await invoke("track_event", {
        eventName: "transcription_error",
        properties: { error_code: code, timestamp: new Date(analyticsEnv.now()).toISOString() },
      });
    } catch (e) {
      log("track transcription error", e);
    }
  }

  static async trackTranscriptionSuccess(duration?: number): Promise<void> {
    if (!Analytics.initialized) {
      console.warn("Analytics not initialized, skipping transcription success tracking");
      return;
    }
    try {
      await invoke("track_event", {
        eventName: "transcription_success",
        properties: { duration: duration === undefined ? "" : String(duration), timestamp: new Date(analyticsEnv.now()).toISOString() },
      });
    } catch (e) {
      log("track transcription success", e);
    }
  }

  // --- Bookkeeping in "analytics.json" ---

  static async getPersistentUserId(): Promise<string> {
    try {
      const store = await analyticsEnv.openStore();
      const stored = await store.get<string>("user_id");
      if (stored) return stored;
      const id = newUserId();
      await store.set("user_id", id);
      await store.set("is_first_launch", true);
      await store.save();
      return id;
    } catch (e) {
      log("get persistent user ID", e);
      const session = analyticsEnv.sessionStorage();
      const kept = session.getItem("brisel_user_id");
      if (kept) return kept;
      const id = newUserId();
      session.setItem("brisel_user_id", id);
      session.setItem("is_first_launch", "true");
      return id;
    }
  }

  static async checkAndTrackFirstLaunch(): Promise<void> {
    try {
      const store = await analyticsEnv.openStore();
      if ((await store.get<boolean>("is_first_launch")) === true) {
        await Analytics.trackUserFirstLaunch();
        await store.set("is_first_launch", false);
        await store.save();
      }
    } catch (e) {
      log("check first launch", e);
      const session = analyticsEnv.sessionStorage();
      if (session.getItem("is_first_launch") === "true") {
        await Analytics.trackUserFirstLaunch();
        session.removeItem("is_first_launch");
      }
    }
  }

  static async checkAndTrackDailyUsage(): Promise<void> {
    try {
      const store = await analyticsEnv.openStore();
      const today = utcDate(analyticsEnv.now());
      if ((await store.get<string>("last_daily_tracked")) !== today) {
        await Analytics.trackDailyActiveUser();
        await store.set("last_daily_tracked", today);
        await store.save();
      }
    } catch (e) {
      log("check daily usage", e);
    }
  }

  static getDeviceInfo(): DeviceInfo {
    if (Analytics.deviceInfo) return Analytics.deviceInfo;
    try {
      Analytics.deviceInfo = deviceInfoOf(analyticsEnv.userAgent());
      return Analytics.deviceInfo;
    } catch {
      return { platform: "unknown", os_version: "unknown", architecture: "unknown" };
    }
  }

  static async calculateDaysSince(key: string): Promise<number | null> {
    try {
      const store = await analyticsEnv.openStore();
      const stored = await store.get<string>(key);
      if (stored === undefined || stored === null) return null;
      return Math.floor((analyticsEnv.now() - new Date(stored).getTime()) / 86_400_000);
    } catch (e) {
      log(`calculate days since ${key}`, e);
      return null;
    }
  }

  static async updateMeetingCount(): Promise<void> {
    try {
      const store = await analyticsEnv.openStore();
      const now = analyticsEnv.now();
      const today = utcDate(now);
      await store.set("total_meetings", ((await store.get<number>("total_meetings")) ?? 0) + 1);
      await store.set("last_meeting_date", new Date(now).toISOString());
      const daily = (await store.get<Record<string, number>>("daily_meeting_counts")) ?? {};
      await store.set("daily_meeting_counts", { ...daily, [today]: (daily[today] ?? 0) + 1 });
      await store.save();
    } catch (e) {
      log("update meeting count", e);
    }
  }

  static async getMeetingsCountToday(): Promise<number> {
    try {
      const store = await analyticsEnv.openStore();
      const daily = (await store.get<Record<string, number>>("daily_meeting_counts")) ?? {};
      return daily[utcDate(analyticsEnv.now())] ?? 0;
    } catch (e) {
      log("get meetings count today", e);
      return 0;
    }
  }

  static async trackSessionStarted(sessionId: string): Promise<void> {
    if (!Analytics.initialized) return;
    try {
      const device = Analytics.getDeviceInfo();
      const days = await Analytics.calculateDaysSince("last_meeting_date");
      const store = await analyticsEnv.openStore();
      const total = (await store.get<number>("total_meetings")) ?? 0;
      Analytics.sessionStartTime = analyticsEnv.now();
      Analytics.meetingsInSession = 0;
      await Analytics.track("session_started", {
        session_id: sessionId,
        days_since_last_meeting: days === null ? "null" : String(days),
        total_meetings: String(total),
        ...device,
      });
    } catch (e) {
      log("track session started", e);
    }
  }

  static async trackSessionEnded(sessionId: string): Promise<void> {
    if (!Analytics.initialized || Analytics.sessionStartTime === null) return;
    try {
      const device = Analytics.getDeviceInfo();
      await Analytics.track("session_ended", {
        session_id: sessionId,
        session_duration_seconds: String((analyticsEnv.now() - Analytics.sessionStartTime) / 1000),
        meetings_in_session: String(Analytics.meetingsInSession),
        platform: device.platform,
        os_version: device.os_version,
      });
    } catch (e) {
      log("track session ended", e);
    }
  }

  static async trackMeetingCompleted(meetingId: string, figures: MeetingFigures & { meetingsToday: number }): Promise<void> {
    if (!Analytics.initialized) return;
    try {
      const device = Analytics.getDeviceInfo();
      const at = new Date(analyticsEnv.now());
      await Analytics.track("meeting_completed", {
        meeting_id: meetingId,
        duration_seconds: String(figures.durationSeconds),
        transcript_segments: String(figures.segments),
        transcript_word_count: String(figures.words),
        words_per_minute: figures.wordsPerMinute.toFixed(2),
        meetings_today: String(figures.meetingsToday),
        day_of_week: String(at.getDay()),
        hour_of_day: String(at.getHours()),
        platform: device.platform,
        os_version: device.os_version,
      });
      Analytics.meetingsInSession += 1;
    } catch (e) {
      log("track meeting completed", e);
    }
  }

  /** The completed-meeting report of a saved meeting; never fails the save. */
  static async reportMeetingCompleted(meetingId: string, segments: SavedSegment[]): Promise<void> {
    try {
      const figures = meetingFigures(segments);
      const meetingsToday = await Analytics.getMeetingsCountToday();
      await Analytics.trackMeetingCompleted(meetingId, { ...figures, meetingsToday });
      await Analytics.updateMeetingCount();
      const store = await analyticsEnv.openStore();
      if ((await store.get<number>("total_meetings")) === 1) {
        const days = await Analytics.calculateDaysSince("first_launch_date");
        await Analytics.track("user_activated", {
          meetings_count: "1",
          days_since_install: days === null ? "null" : String(days),
          first_meeting_duration_seconds: String(figures.durationSeconds),
        });
      }
    } catch (e) {
      log("track meeting completion analytics", e);
    }
  }

}

/** The reporter the recording pages' usage reports go through once analytics is set up. */
export const analyticsUsageReporter = {
  buttonClick: (button: string, location?: string) => Analytics.trackButtonClick(button, location),
  transcriptionSuccess: (durationSeconds?: number) => Analytics.trackTranscriptionSuccess(durationSeconds),
  backendConnection: (success: boolean, error?: string) => Analytics.trackBackendConnection(success, error),
};
