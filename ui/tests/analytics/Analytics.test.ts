import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Analytics, analyticsEnv, getTranscriptionErrorCode } from "../../src/analytics/Analytics";
import { openStore } from "../../src/analytics/store";
import { fakeBridge, memoryStorage, removeBridge } from "../shell/support";

// A bridge with the store plugin over one in-memory "analytics.json" and the analytics commands.
function analyticsBridge(stored: Record<string, unknown> = {}, overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const file = new Map(Object.entries(stored));
  const bridge = fakeBridge({
    "plugin:store|load": () => "analytics.json",
    "plugin:store|get": ({ key }) => (file.has(key as string) ? file.get(key as string) : null),
    "plugin:store|has": ({ key }) => file.has(key as string),
    "plugin:store|set": ({ key, value }) => void file.set(key as string, value),
    "plugin:store|save": () => null,
    init_analytics: () => null,
    disable_analytics: () => null,
    track_event: () => null,
    identify_user: () => null,
    start_analytics_session: () => "session_x",
    end_analytics_session: () => null,
    track_daily_active_user: () => null,
    track_user_first_launch: () => null,
    ...overrides,
  });
  return { ...bridge, file };
}

const original = { ...analyticsEnv };
let now = Date.UTC(2026, 2, 7, 23, 59, 0);

beforeEach(() => {
  Analytics.reset();
  now = Date.UTC(2026, 2, 7, 23, 59, 0);
  analyticsEnv.now = () => now;
  analyticsEnv.random = () => 0.123456789;
  analyticsEnv.openStore = () => openStore("analytics.json");
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  Object.assign(analyticsEnv, original);
  vi.restoreAllMocks();
  removeBridge();
});

describe("getTranscriptionErrorCode", () => {
  it.each([
    ["Provider is cooling down, retry later", null],
    ["provider cooling-down", null],
    ["Cooldown active", null],
    ["cool down for 30 s", null],
    ["HTTP 401 from provider", "auth_rejected"],
    ["Invalid API key", "auth_rejected"],
    ["ORT error: bad shape", "ort_failed"],
    ["onnxruntime failed", "ort_failed"],
    ["coolant leak", "transcription_failed"],
    ["decoder crashed", "transcription_failed"],
  ])("%s -> %s", (message, code) => {
    expect(getTranscriptionErrorCode(message)).toBe(code);
  });
});

describe("Analytics", () => {
  it("sends nothing before init, shares one init call, and rethrows a failed init", async () => {
    const { calls } = analyticsBridge({}, { init_analytics: () => Promise.reject("no client") });
    await Analytics.track("x");
    await Analytics.trackDailyActiveUser();
    expect(console.warn).toHaveBeenCalledWith("Analytics not initialized");
    expect(calls("track_event")).toEqual([]);
    expect(calls("track_daily_active_user")).toEqual([]);
    await expect(Analytics.init()).rejects.toBe("no client");
    expect(Analytics.initialized).toBe(false);

    const ok = analyticsBridge();
    await Promise.all([Analytics.init(), Analytics.init()]);
    expect(ok.calls("init_analytics")).toHaveLength(1);
    expect(Analytics.initialized).toBe(true);
    await Analytics.trackButtonClick("start_recording", "sidebar");
    expect(ok.calls("track_event")).toEqual([
      { eventName: "button_click_start_recording", properties: { button: "start_recording", location: "sidebar" } },
    ]);
  });

  it("reports each transcription error code once per analytics session", async () => {
    const { calls } = analyticsBridge();
    await Analytics.init();
    for (const m of ["HTTP 401", "unauthorized", "cooling-down", "crash"]) await Analytics.trackTranscriptionError(m);
    expect(calls("track_event").map((c) => (c.properties as Record<string, string>).error_code)).toEqual(["auth_rejected", "transcription_failed"]);
    await Analytics.startSession("user_1");
    await Analytics.trackTranscriptionError("HTTP 401");
    expect(calls("track_event")).toHaveLength(3);
  });

  it("makes the user id on a fresh store and reports the first launch once", async () => {
    const { calls, file } = analyticsBridge();
    await Analytics.init();
    const id = await Analytics.getPersistentUserId();
    expect(id).toBe(`user_${now}_${(0.123456789).toString(36).substring(2, 11)}`);
    expect(file.get("user_id")).toBe(id);
    expect(file.get("is_first_launch")).toBe(true);
    expect(await Analytics.getPersistentUserId()).toBe(id);
    await Analytics.checkAndTrackFirstLaunch();
    await Analytics.checkAndTrackFirstLaunch();
    expect(calls("track_user_first_launch")).toHaveLength(1);
    expect(file.get("is_first_launch")).toBe(false);
  });

  it("falls back to session storage when the store cannot be read", async () => {
    analyticsBridge();
    await Analytics.init();
    const session = memoryStorage();
    analyticsEnv.sessionStorage = () => session;
    analyticsEnv.openStore = () => Promise.reject("store broken");
    const id = await Analytics.getPersistentUserId();
    expect(session.map.get("brisel_user_id")).toBe(id);
    expect(session.map.get("is_first_launch")).toBe("true");
    expect(await Analytics.getPersistentUserId()).toBe(id);
  });

  it("reports daily use once per UTC day, again after midnight", async () => {
    const { calls, file } = analyticsBridge();
    await Analytics.init();
    await Analytics.checkAndTrackDailyUsage();
    await Analytics.checkAndTrackDailyUsage();
    expect(calls("track_daily_active_user")).toHaveLength(1);
    expect(file.get("last_daily_tracked")).toBe("2026-03-07");
    now += 2 * 60 * 1000;
    await Analytics.checkAndTrackDailyUsage();
    expect(calls("track_daily_active_user")).toHaveLength(2);
    expect(file.get("last_daily_tracked")).toBe("2026-03-08");
  });
});

describe("meeting reports", () => {
  it("reads the device from the user agent", async () => {
    const { deviceInfoOf } = await import("../../src/analytics/Analytics");
    expect(deviceInfoOf("Mozilla/5.0 (Macintosh; ARM Mac OS X)")).toMatchObject({ platform: "macOS", architecture: "aarch64" });
    expect(deviceInfoOf("Mozilla/5.0 (X11; Linux x86_64)")).toEqual({
      platform: "Linux",
      os_version: "Linux (Mozilla/5.0 (X11; Linux x86_64))",
      architecture: "x86_64",
    });
    expect(deviceInfoOf("Other")).toMatchObject({ platform: "unknown", architecture: "unknown" });
  });

  it("sends the first meeting of the day with its figures, counts it and activates the user", async () => {
    const { calls, file } = analyticsBridge({ first_launch_date: new Date(now - 3 * 86_400_000 - 5).toISOString() });
    analyticsEnv.userAgent = () => "X11; Linux x86_64";
    await Analytics.init();
    // Segments without audio times: no duration, so no words per minute.
    await Analytics.reportMeetingCompleted("m-1", [{ text: "hello  there\tfriend" }, { text: "" }]);
    const sent = calls("track_event");
    expect(sent[0].eventName).toBe("meeting_completed");
    expect(sent[0].properties).toMatchObject({
      meeting_id: "m-1",
      duration_seconds: "0",
      transcript_segments: "2",
      transcript_word_count: "3",
      words_per_minute: "0.00",
      meetings_today: "0",
      platform: "Linux",
    });
    expect(sent[1]).toEqual({
      eventName: "user_activated",
      properties: { meetings_count: "1", days_since_install: "3", first_meeting_duration_seconds: "0" },
    });
    expect(file.get("total_meetings")).toBe(1);
    expect(file.get("daily_meeting_counts")).toEqual({ "2026-03-07": 1 });

    await Analytics.reportMeetingCompleted("m-2", [
      { text: "a b c", audio_start_time: 0, audio_end_time: 30 },
      { text: "d e f", audio_start_time: 30, audio_end_time: 60 },
    ]);
    const second = calls("track_event");
    expect(second).toHaveLength(3);
    expect(second[2].properties).toMatchObject({ duration_seconds: "60", words_per_minute: "6.00", meetings_today: "1" });
    expect(Analytics.meetingsInSession).toBe(2);
  });
});
