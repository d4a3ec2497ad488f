// What the consent provider does once per load of the main window: read the consent from
// "analytics.json" (applying the default-off rule once) and, when the user shares usage data,
// start analytics. Each step is awaited before the next; any failure ends the sequence, logged.
import { invoke } from "../lib/ipc";
import { Analytics, analyticsEnv } from "./Analytics";

/** The stored consent; a store written before the default-off rule starts with sharing off once. */
export async function readConsent(): Promise<boolean> {
  const store = await analyticsEnv.openStore();
  if (!(await store.has("analyticsOptedIn"))) await store.set("analyticsOptedIn", false);
  if (await store.has("analyticsDefaultOffMigrationV1")) return (await store.get<boolean>("analyticsOptedIn")) === true;
  await store.set("analyticsOptedIn", false);
  await store.set("analyticsDefaultOffMigrationV1", true);
  await store.save();
  return false;
}

/** The start sequence of a launch with consent; answers the session id, none when it ended early. */
export async function startAnalyticsAtLaunch(): Promise<string | null> {
  try {
    const userId = await Analytics.getPersistentUserId();
    await Analytics.init();
    const device = Analytics.getDeviceInfo();
    const store = await analyticsEnv.openStore();
    await store.set("platform", device.platform);
    await store.set("os_version", device.os_version);
    await store.set("architecture", device.architecture);
    const now = new Date(analyticsEnv.now()).toISOString();
    if (!(await store.has("first_launch_date"))) await store.set("first_launch_date", now);
    await store.save();
    const version = await invoke<string>("plugin:app|version");
    await Analytics.identify(userId, { app_version: version, ...device, first_seen: now });
    const sessionId = await Analytics.startSession(userId);
    if (sessionId) await Analytics.trackSessionStarted(sessionId);
    await Analytics.checkAndTrackFirstLaunch();
    await Analytics.trackAppStarted();
    await Analytics.checkAndTrackDailyUsage();
    return sessionId;
  } catch (e) {
    console.error("[AnalyticsConsent] Failed to start analytics:", e);
    return null;
  }
}
