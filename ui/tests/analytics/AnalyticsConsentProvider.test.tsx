import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { act } from "react";
import { Analytics, analyticsEnv } from "../../src/analytics/Analytics";
import { AnalyticsConsentProvider, useAnalyticsConsent } from "../../src/analytics/AnalyticsConsentProvider";
import { openStore } from "../../src/analytics/store";
import { usage } from "../../src/recording/state/usage";
import { fakeBridge, removeBridge, render, settle } from "../shell/support";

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
    end_analytics_session: () => null,
    track_event: () => null,
    track_user_first_launch: () => null,
    track_daily_active_user: () => null,
  });
  return { ...bridge, file };
}

function Probe() {
  const { isAnalyticsOptedIn } = useAnalyticsConsent();
  return <span>{isAnalyticsOptedIn ? "sharing" : "not sharing"}</span>;
}

const original = { ...analyticsEnv };
beforeEach(() => {
  Analytics.reset();
  analyticsEnv.openStore = () => openStore("analytics.json");
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  Object.assign(analyticsEnv, original);
  vi.restoreAllMocks();
  removeBridge();
});

it("with consent starts analytics, reports the pages' usage and ends the session on unload", async () => {
  const { calls } = bridgeWith({ analyticsOptedIn: true, analyticsDefaultOffMigrationV1: true });
  const page = await render(
    <AnalyticsConsentProvider>
      <Probe />
    </AnalyticsConsentProvider>,
  );
  await settle();
  await settle();
  expect(page.container.textContent).toBe("sharing");
  expect(calls("init_analytics")).toHaveLength(1);
  usage.buttonClick("pause_recording", "sidebar");
  await settle();
  expect(calls("track_event").map((c) => c.eventName)).toContain("button_click_pause_recording");
  await act(async () => void window.dispatchEvent(new Event("beforeunload")));
  await settle();
  expect(calls("track_event").map((c) => c.eventName).at(-1)).toBe("session_ended");
  expect(calls("end_analytics_session")).toHaveLength(1);
  page.unmount();
});

it("without consent sends nothing, and a store from before the default-off rule turns sharing off", async () => {
  const { calls, file } = bridgeWith({ analyticsOptedIn: true });
  const page = await render(
    <AnalyticsConsentProvider>
      <Probe />
    </AnalyticsConsentProvider>,
  );
  await settle();
  expect(page.container.textContent).toBe("not sharing");
  usage.buttonClick("pause_recording", "sidebar");
  await settle();
  expect(calls("init_analytics")).toEqual([]);
  expect(calls("track_event")).toEqual([]);
  expect(file.get("analyticsOptedIn")).toBe(false);
  expect(file.get("analyticsDefaultOffMigrationV1")).toBe(true);
  page.unmount();
});
