import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MergedEvent } from "../../src/calendar/upcomingEvents";
import { createConsentService, deviceRegion, type ConsentServiceDeps } from "../../src/consent/consentService";
import { RecordingExtrasStore } from "../../src/recording/extras/extrasStore";

const DE_USER = { region: "DE", strict: true, language: "de", source: "user" };

function setup(answers: Record<string, unknown>, over: Partial<ConsentServiceDeps> = {}) {
  const store = new RecordingExtrasStore();
  const invoke = vi.fn(async (cmd: string, _args?: Record<string, unknown>) => {
    const a = answers[cmd];
    if (a instanceof Error) throw a;
    return typeof a === "function" ? (a as () => unknown)() : a;
  });
  const service = createConsentService({
    invoke: invoke as never,
    listen: vi.fn() as never,
    store,
    upcomingEvents: async () => [],
    deviceRegion: () => null,
    session: window.sessionStorage,
    ...over,
  });
  return { service, store, invoke };
}

beforeEach(() => void vi.spyOn(console, "error").mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

describe("consent settings", () => {
  it("keeps the user's choice, and lets the device's region replace a guessed one", async () => {
    const { service, store, invoke } = setup({ api_get_consent_settings: DE_USER }, { deviceRegion: () => "FR" });
    expect(await service.getSettings(true)).toEqual(DE_USER);
    expect(store.get().consentSettings).toEqual(DE_USER);
    // Without refresh, the store answers.
    expect(await service.getSettings()).toEqual(DE_USER);
    expect(invoke).toHaveBeenCalledTimes(1);

    const guessed = setup({ api_get_consent_settings: { region: "DK", strict: false, language: "da", source: "detected" } }, { deviceRegion: () => "DE" });
    expect(await guessed.service.getSettings(true)).toEqual({ region: "DE", strict: true, language: "de", source: "detected" });
    const sweden = setup({ api_get_consent_settings: { region: "DK", strict: false, language: "da", source: "detected" } }, { deviceRegion: () => "SE" });
    expect(await sweden.service.getSettings(true)).toEqual({ region: "SE", strict: false, language: "en", source: "detected" });
  });

  it("falls back to the device's region, else to Denmark, when the settings cannot be read", async () => {
    const broken = { api_get_consent_settings: new Error("database closed") };
    expect(await setup(broken, { deviceRegion: () => "FR" }).service.getSettings(true)).toEqual({ region: "FR", strict: false, language: "fr", source: "detected" });
    const { service, store } = setup({ api_get_consent_settings: null });
    expect(await service.getSettings(true)).toEqual({ region: "DK", strict: false, language: "da", source: "detected" });
    expect(store.get().consentSettings?.region).toBe("DK");
  });

  it("reads the announce flag, counting an unreadable one as on, and sets a region then reads again", async () => {
    expect(await setup({ api_get_announce_before_recording: false }).service.getAnnounce()).toBe(false);
    expect(await setup({ api_get_announce_before_recording: new Error("x") }).service.getAnnounce()).toBe(true);
    expect(await setup({ api_get_announce_before_recording: null }).service.getAnnounce()).toBe(true);

    let stored = DE_USER;
    const { service, invoke } = setup({
      api_set_consent_settings: () => (stored = { region: "FR", strict: false, language: "fr", source: "user" }),
      api_get_consent_settings: () => stored,
    });
    expect(await service.setRegion("FR")).toMatchObject({ region: "FR", source: "user" });
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(["api_set_consent_settings", "api_get_consent_settings"]);
    expect(invoke).toHaveBeenCalledWith("api_set_consent_settings", { region: "FR" });
  });
});

describe("the hold", () => {
  it("is armed before a start only under strict rules, and a failure never stops the start", async () => {
    const strict = setup({ api_get_consent_settings: DE_USER, recording_arm_persistence_hold: null });
    await strict.service.armHoldForStart();
    expect(strict.invoke).toHaveBeenCalledWith("recording_arm_persistence_hold", { armed: true });
    expect(strict.store.isHeldForConsent()).toBe(true);
    strict.service.disarmHold();
    expect(strict.store.isHeldForConsent()).toBe(false);

    const relaxed = setup({ api_get_consent_settings: { ...DE_USER, region: "DK", strict: false, language: "da" } });
    await relaxed.service.armHoldForStart();
    expect(relaxed.invoke).not.toHaveBeenCalledWith("recording_arm_persistence_hold", expect.anything());
    expect(relaxed.store.isHeldForConsent()).toBe(false);

    const failing = setup({ api_get_consent_settings: DE_USER, recording_arm_persistence_hold: new Error("no") });
    await expect(failing.service.armHoldForStart()).resolves.toBeUndefined();
    expect(failing.store.isHeldForConsent()).toBe(false);
  });

  it("reads the hold state, counting a failure as not held", async () => {
    expect(await setup({ recording_persistence_state: { held: true, bytes: 10 } }).service.isHeld()).toBe(true);
    expect(await setup({ recording_persistence_state: new Error("gone") }).service.isHeld()).toBe(false);
  });
});

describe("expectedParticipants", () => {
  const NOW = Date.parse("2026-03-04T10:00:00Z");
  const ev = (id: string, start: string, end: string, attendees: string[]): MergedEvent => ({
    id,
    summary: id,
    start,
    end,
    attendees,
    source: "google",
    sources: ["google"],
    alsoIds: [],
  });
  const expected = (events: MergedEvent[]) =>
    setup({}, { upcomingEvents: async () => events }).service.expectedParticipants(NOW);

  it("takes the running event that started last, else the earliest starting within 30 minutes", async () => {
    expect(
      await expected([
        ev("all-day", "2026-03-04T00:00:00Z", "2026-03-05T00:00:00Z", ["Everyone"]),
        ev("standup", "2026-03-04T09:55:00Z", "2026-03-04T10:15:00Z", ["Ann", "Bo"]),
        ev("next", "2026-03-04T10:10:00Z", "2026-03-04T11:00:00Z", ["Cy"]),
      ]),
    ).toEqual(["Ann", "Bo"]);
    expect(
      await expected([
        ev("ended", "2026-03-04T09:00:00Z", "2026-03-04T10:00:00Z", ["Old"]),
        ev("later", "2026-03-04T10:20:00Z", "2026-03-04T11:00:00Z", ["Dee"]),
        ev("soon", "2026-03-04T10:05:00Z", "2026-03-04T11:00:00Z", ["Cy"]),
        ev("too-late", "2026-03-04T10:30:01Z", "2026-03-04T11:00:00Z", ["Eve"]),
      ]),
    ).toEqual(["Cy"]);
  });

  it("skips events whose times cannot be read, and answers nothing when none fits", async () => {
    expect(
      await expected([
        ev("no-end", "2026-03-04T09:55:00Z", "", ["Ann"]),
        ev("no-start", "tomorrow", "2026-03-04T10:30:00Z", ["Bo"]),
        ev("edge", "2026-03-04T10:30:00Z", "2026-03-04T11:00:00Z", ["Cy"]),
      ]),
    ).toEqual(["Cy"]);
    expect(await expected([ev("too-late", "2026-03-04T10:31:00Z", "2026-03-04T11:00:00Z", ["Eve"])])).toEqual([]);
  });
});

describe("deviceRegion", () => {
  it.each([
    [["de"], undefined, "DE"],
    [["en-GB", "de-DE"], undefined, "GB"],
    [["zh-Hant"], undefined, "TW"],
    [["not a tag!"], "fr-FR", "FR"],
    [[], undefined, null],
  ])("%j then %s gives %s", (languages, locale, region) => {
    expect(deviceRegion(languages, locale)).toBe(region);
  });
});
