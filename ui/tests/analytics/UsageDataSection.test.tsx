import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Analytics, analyticsEnv } from "../../src/analytics/Analytics";
import { AnalyticsConsentProvider } from "../../src/analytics/AnalyticsConsentProvider";
import { openStore } from "../../src/analytics/store";
import { UsageDataSection } from "../../src/analytics/UsageDataSection";
import { fakeBridge, removeBridge, render, settle, type Rendered } from "../shell/support";

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn() }));
vi.mock("sonner", async (original) => ({ ...(await original<typeof import("sonner")>()), toast: Object.assign(vi.fn(), toasts) }));

function bridgeWith(stored: Record<string, unknown>, extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const file = new Map(Object.entries(stored));
  const ok = () => null;
  const bridge = fakeBridge({
    "plugin:store|load": () => "analytics.json",
    "plugin:store|get": ({ key }) => (file.has(key as string) ? file.get(key as string) : null),
    "plugin:store|has": ({ key }) => file.has(key as string),
    "plugin:store|set": ({ key, value }) => void file.set(key as string, value),
    "plugin:store|save": ok,
    "plugin:app|version": () => "0.4.3",
    init_analytics: ok,
    disable_analytics: ok,
    identify_user: ok,
    start_analytics_session: () => "session_1",
    end_analytics_session: ok,
    track_event: ok,
    track_user_first_launch: ok,
    track_daily_active_user: ok,
    track_analytics_enabled: ok,
    track_analytics_disabled: ok,
    track_analytics_transparency_viewed: ok,
    write_clipboard_text: ok,
    open_external_url: ok,
    ...extra,
  });
  return { ...bridge, file };
}

const original = { ...analyticsEnv };
let view: Rendered | undefined;
beforeEach(() => {
  Analytics.reset();
  analyticsEnv.openStore = () => openStore("analytics.json");
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  Object.assign(analyticsEnv, original);
  vi.restoreAllMocks();
  Object.values(toasts).forEach((t) => t.mockReset());
  removeBridge();
});

const mount = async () => {
  view = await render(
    <AnalyticsConsentProvider>
      <UsageDataSection />
    </AnalyticsConsentProvider>,
  );
  await settle();
  await settle();
};
const toggle = () => document.querySelector<HTMLButtonElement>("#share-usage-data")!;
const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label)!;
const click = async (el: HTMLElement) => {
  await act(async () => el.click());
  await settle();
};
const text = () => document.body.textContent ?? "";
// Back-end commands in the order the section called them, store and version reads left out.
const sent = (calls: ReturnType<typeof bridgeWith>["internals"]["invoke"]) =>
  (calls as unknown as { mock: { calls: [string, Record<string, unknown>][] } }).mock.calls
    .map(([cmd, args]) => (cmd === "track_event" ? `track_event ${args.eventName}` : cmd))
    .filter((c) => !c.startsWith("plugin:"));

describe("UsageDataSection", () => {
  it("switching on shares at once: stores the consent, identifies, opens a session and reports it, without a page-side session_started", async () => {
    const bridge = bridgeWith({ analyticsOptedIn: false, analyticsDefaultOffMigrationV1: true });
    await mount();
    expect(toggle().getAttribute("aria-checked")).toBe("false");
    expect(text()).not.toContain("Your user ID");

    await click(toggle());
    await settle();
    expect(toggle().getAttribute("aria-checked")).toBe("true");
    expect(bridge.file.get("analyticsOptedIn")).toBe(true);
    expect(sent(bridge.internals.invoke)).toEqual([
      "init_analytics",
      "identify_user",
      "start_analytics_session",
      "track_event app_started",
      "track_analytics_enabled",
    ]);
    const userId = bridge.file.get("user_id") as string;
    expect(userId).toMatch(/^user_\d+_[0-9a-z]{1,9}$/);
    expect(text()).toContain(userId);

    // Copy goes through the back end's clipboard.
    await click(button("Copy"));
    expect(bridge.calls("write_clipboard_text")).toEqual([{ text: userId }]);
    expect(toasts.success).toHaveBeenCalledWith("User ID copied");
    expect(bridge.calls("track_event").at(-1)).toEqual({ eventName: "user_id_copied", properties: { user_id: userId } });
  });

  it("switching off asks first: dismissing keeps sharing and sends only the transparency view; confirming stops it, keeping the id", async () => {
    const bridge = bridgeWith({ analyticsOptedIn: true, analyticsDefaultOffMigrationV1: true, user_id: "user_1_abc", last_daily_tracked: "2999-01-01" });
    await mount();
    expect(toggle().getAttribute("aria-checked")).toBe("true");
    expect(text()).toContain("user_1_abc");
    const before = sent(bridge.internals.invoke).length;

    await click(toggle());
    expect(text()).toContain("What Analytics Collects");
    expect(text()).toContain('"had_fatal_error": "false"');
    await click(button("Keep Analytics Enabled"));
    expect(text()).not.toContain("What Analytics Collects");
    expect(toggle().getAttribute("aria-checked")).toBe("true");
    expect(sent(bridge.internals.invoke).slice(before)).toEqual(["track_analytics_transparency_viewed"]);

    await click(toggle());
    await click(button("Confirm: Disable Analytics"));
    expect(toggle().getAttribute("aria-checked")).toBe("false");
    expect(text()).not.toContain("Your user ID");
    expect(sent(bridge.internals.invoke).slice(before)).toEqual([
      "track_analytics_transparency_viewed",
      "track_analytics_transparency_viewed",
      "track_analytics_disabled",
      "disable_analytics",
    ]);
    expect(bridge.file.get("analyticsOptedIn")).toBe(false);
    expect(bridge.file.get("user_id")).toBe("user_1_abc");

    // On again: the same id.
    await click(toggle());
    expect(text()).toContain("user_1_abc");
  });

  it("puts the switch back with a toast when analytics cannot start", async () => {
    bridgeWith({ analyticsOptedIn: false, analyticsDefaultOffMigrationV1: true }, { init_analytics: () => Promise.reject("no client") });
    await mount();
    await click(toggle());
    expect(toggle().getAttribute("aria-checked")).toBe("false");
    expect(toasts.error).toHaveBeenCalledWith("Could not change usage data sharing");
    expect(console.error).toHaveBeenCalledWith("Failed to toggle analytics:", "no client");
  });
});
