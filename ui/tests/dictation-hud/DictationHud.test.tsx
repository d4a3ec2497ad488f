// The dictation status window's page: its level meter, language menu, start-up language and the
// meeting badge's timers.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render, settle, type CommandTable } from "../shell/support";

const { nextLevel, barValues, barHeight, languageOptions, paints, cornerRadius } = await import("../../src/dictation-hud/hudModel");
const { DictationHud } = await import("../../src/dictation-hud/DictationHud");

beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));
afterEach(() => {
  vi.useRealTimers();
  removeBridge();
  localStorage.clear();
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("level meter", () => {
  it("rises at once to the root of the louder of peak and 1.6 × rms", () => {
    const level = nextLevel(0, 0.25, 0.2);
    expect(level).toBeCloseTo(Math.sqrt(0.32), 6);
    expect(barValues(level).map(barHeight)).toEqual([7, 11, 11, 7]);
  });

  it("falls slowly, and silence still draws 2-pixel bars", () => {
    expect(nextLevel(0.8, 0.04, 0)).toBeCloseTo(0.59, 6);
    expect(barValues(nextLevel(0, 0, 0)).map(barHeight)).toEqual([2, 2, 2, 2]);
  });
});

describe("language menu", () => {
  it("lists Auto-detect, then the default and the quick-select languages once each", () => {
    expect(languageOptions("de", ["auto", "en", "de", "en"]).map((o) => o.name)).toEqual(["Auto-detect", "German", "English"]);
    expect(languageOptions("", ["xx"]).map((o) => o.name)).toEqual(["Auto-detect", "xx"]);
  });
});

describe("what the panel paints", () => {
  it.each([
    ["rgba(0, 0, 0, 0)", false],
    ["transparent", false],
    ["rgba(108, 92, 231, 0.4)", true],
    ["rgb(108 92 231 / 0%)", false],
    ["rgb(34, 170, 100)", true],
  ])("background %s paints: %s", (colour, painted) => expect(paints(colour)).toBe(painted));

  it.each([
    ["3px", 32, 6, 3],
    ["50%", 28, 28, 14],
    ["999px", 120, 36, 18],
    ["0px", 10, 10, 0],
    ["10px 4px", 40, 40, 10],
  ])("radius %s of a %i x %i box is %i", (value, w, h, r) => expect(cornerRadius(value, w, h)).toBe(r));
});

describe("the page", () => {
  async function open(extra: CommandTable = {}) {
    const bridge = fakeBridge({
      get_transcript_language_preferences: () => ({ default_language: "en", quick_select_languages: ["de"] }),
      set_dictation_language: () => null,
      get_app_preferences: () => ({ always_show_hud: false }),
      set_meeting_hud_active: () => null,
      set_dictation_hud_hot_rect: () => null,
      set_dictation_hud_passthrough: () => null,
      start_dictation_from_hud: () => null,
      stop_dictation_from_hud: () => null,
      ...extra,
    });
    const view = await render(<DictationHud />);
    await settle();
    return { bridge, view };
  }
  const badge = () => document.querySelector(".hud-badge");

  it("sends the stored language at start, else the default transcript language", async () => {
    localStorage.setItem("dictationLanguage", "fr");
    const { bridge } = await open();
    expect(bridge.calls("set_dictation_language")).toEqual([{ language: "fr" }]);
    removeBridge();
    document.body.innerHTML = "";
    localStorage.clear();
    const again = await open();
    expect(again.bridge.calls("set_dictation_language")).toEqual([{ language: "en" }]);
  });

  it("keeps en and sends nothing when the preferences cannot be read", async () => {
    const { bridge } = await open({ get_transcript_language_preferences: () => Promise.reject("no") });
    expect(bridge.calls("set_dictation_language")).toEqual([]);
    expect(console.error).toHaveBeenCalledWith("Failed to load dictation language preferences:", "no");
  });

  it("reports its interactive area, and pass-through when the layout switches", async () => {
    const { bridge } = await open();
    expect(bridge.calls("set_dictation_hud_hot_rect")).toHaveLength(1);
    expect(Array.isArray((bridge.calls("set_dictation_hud_hot_rect")[0] as { outline?: unknown }).outline)).toBe(true);
    bridge.emit("dictation-hud-state", "listening");
    await settle();
    expect(bridge.calls("set_dictation_hud_passthrough")).toEqual([{ passthrough: true }]);
    expect(bridge.calls("set_dictation_hud_hot_rect")).toHaveLength(2);
    act(() => (document.querySelector(".hud-active") as HTMLElement).click());
    expect(bridge.calls("stop_dictation_from_hud")).toHaveLength(1);
    bridge.emit("dictation-hud-state", "transcribing");
    act(() => (document.querySelector(".hud-active") as HTMLElement).click());
    expect(bridge.calls("stop_dictation_from_hud")).toHaveLength(1);
  });

  it("says to hold on until the microphone opens, and says in words what went wrong, each with its own area", async () => {
    const { bridge } = await open();
    bridge.emit("dictation-hud-state", "holding");
    await settle();
    expect(document.querySelector(".hud-active")?.textContent).toBe("Hold…");
    bridge.emit("dictation-failure", { title: "Dictation didn't start", body: "No microphone is connected." });
    bridge.emit("dictation-hud-state", "error");
    await settle();
    expect(document.querySelector("[role=alert]")?.textContent).toBe("Dictation didn't startNo microphone is connected.");
    expect(bridge.calls("set_dictation_hud_hot_rect")).toHaveLength(3);
    bridge.emit("dictation-hud-state", "idle");
    await settle();
    expect(document.querySelector("[role=alert]")).toBeNull();
  });

  it("clears the finished meeting's badge after 3 s, unless a new recording starts first", async () => {
    const { bridge } = await open();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    bridge.emit("recording-stopped", null);
    expect(badge()?.getAttribute("aria-label")).toBe("Meeting transcript ready");
    act(() => void vi.advanceTimersByTime(3000));
    expect(badge()).toBeNull();
    expect(bridge.calls("set_meeting_hud_active")).toEqual([{ active: false }]);

    bridge.emit("recording-stopped", null);
    act(() => void vi.advanceTimersByTime(2000));
    bridge.emit("recording-started", null);
    act(() => void vi.advanceTimersByTime(5000));
    expect(badge()?.getAttribute("aria-label")).toBe("Meeting recording");
    expect(bridge.calls("set_meeting_hud_active")).toEqual([{ active: false }, { active: true }]);
  });

  it("with always show on, shows the badge for 4 s after a change; off and idle, for as long as the meeting runs", async () => {
    const { bridge } = await open({ get_app_preferences: () => ({ always_show_hud: true }) });
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    bridge.emit("recording-started", null);
    expect(badge()?.classList.contains("is-visible")).toBe(true);
    act(() => void vi.advanceTimersByTime(4000));
    expect(badge()?.classList.contains("is-visible")).toBe(false);
    bridge.emit("always-show-hud-changed", false);
    expect(badge()?.classList.contains("is-visible")).toBe(true);
  });
});
