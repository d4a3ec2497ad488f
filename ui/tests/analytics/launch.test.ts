import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { Analytics, analyticsEnv } from "../../src/analytics/Analytics";
import { readConsent, startAnalyticsAtLaunch } from "../../src/analytics/launch";
import { openStore } from "../../src/analytics/store";
import { fakeBridge, removeBridge } from "../shell/support";

function bridgeWith(stored: Record<string, unknown>) {
  const file = new Map(Object.entries(stored));
  const bridge = fakeBridge({
    "plugin:store|load": () => "analytics.json",
    "plugin:store|get": ({ key }) => (file.has(key as string) ? file.get(key as string) : null),
    "plugin:store|has": ({ key }) => file.has(key as string),
    "plugin:store|set": ({ key, value }) => void file.set(key as string, value),
    "plugin:store|save": () => null,
    "plugin:app|version": () => "0.4.3",
    init_analytics: () => null,
    identify_user: () => null,
    start_analytics_session: () => "session_1",
    track_event: () => null,
    track_user_first_launch: () => null,
    track_daily_active_user: () => null,
  });
  return { ...bridge, file };
}

const original = { ...analyticsEnv };
const now = Date.UTC(2026, 2, 7, 10, 0, 0);

beforeEach(() => {
  Analytics.reset();
  analyticsEnv.now = () => now;
  analyticsEnv.userAgent = () => "X11; Linux x86_64";
  analyticsEnv.openStore = () => openStore("analytics.json");
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  Object.assign(analyticsEnv, original);
  vi.restoreAllMocks();
  removeBridge();
});

it.each([
  [{ analyticsOptedIn: true }, false, { analyticsOptedIn: false, analyticsDefaultOffMigrationV1: true }],
  [{}, false, { analyticsOptedIn: false, analyticsDefaultOffMigrationV1: true }],
  [{ analyticsOptedIn: true, analyticsDefaultOffMigrationV1: true }, true, { analyticsOptedIn: true }],
  [{ analyticsOptedIn: "yes", analyticsDefaultOffMigrationV1: true }, false, { analyticsOptedIn: "yes" }],
])("consent of %j is %s", async (stored, consent, after) => {
  const { file, calls } = bridgeWith(stored);
  expect(await readConsent()).toBe(consent);
  expect(Object.fromEntries(file)).toMatchObject(after);
  expect(calls("init_analytics")).toEqual([]);
});

it("starts analytics on a fresh store with every launch event under the new user id", async () => {
  const { file, calls } = bridgeWith({ analyticsOptedIn: true, analyticsDefaultOffMigrationV1: true });
  expect(await startAnalyticsAtLaunch()).toBe("session_1");
  const userId = file.get("user_id") as string;
  expect(userId).toMatch(/^user_\d+_[0-9a-z]{1,9}$/);
  expect(calls("identify_user")).toEqual([
    { userId, properties: { app_version: "0.4.3", platform: "Linux", os_version: "Linux (X11; Linux x86_64)", architecture: "x86_64", first_seen: new Date(now).toISOString() } },
  ]);
  expect(calls("start_analytics_session")).toEqual([{ userId }]);
  expect(calls("track_event").map((c) => c.eventName)).toEqual(["session_started", "app_started"]);
  expect(calls("track_user_first_launch")).toHaveLength(1);
  expect(calls("track_daily_active_user")).toHaveLength(1);
  expect(file.get("is_first_launch")).toBe(false);
  expect(file.get("first_launch_date")).toBe(new Date(now).toISOString());
});
