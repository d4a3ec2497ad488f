import { describe, expect, it, vi } from "vitest";
import { createSummaryLanguageStore } from "../../../src/recording/transcript/summaryLanguageStore";
import { normalizeOutcomeLanguage } from "../../../src/config/outcomeLanguages";
import { memoryStorage } from "../../shell/support";

function setup(answers: Record<string, unknown>, local: Record<string, string> = {}) {
  const storage = memoryStorage(local);
  const calls: [string, unknown][] = [];
  const invoke = async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    const a = answers[cmd];
    if (a instanceof Error) throw a;
    return a ?? null;
  };
  return { store: createSummaryLanguageStore(invoke as never, () => storage), local: storage.map, calls };
}

describe("normalizeOutcomeLanguage", () => {
  it.each([
    ["", null],
    [null, null],
    ["EN", "en"],
    ["zh_TW", "zh-tw"],
    ["pt-BR", "pt"],
    ["zh-hk", "zh"],
    ["xx", null],
  ])("%s → %s", (input, code) => expect(normalizeOutcomeLanguage(input)).toBe(code));
});

describe("summaryLanguageStore", () => {
  it.each([
    // answer of the save, device copy afterwards
    ["a plain value", "de", undefined],
    ["kept in the metadata", { language: "de", storage: "metadata" }, undefined],
    ["kept only on this device", { language: "de", storage: "local_fallback" }, "de"],
  ])("applyPinnedDefault, %s", async (_name, answer, deviceCopy) => {
    const { store, local, calls } = setup({ api_save_meeting_summary_language: answer }, { summaryLanguageDefault: "DE", "summaryLanguageFallback:m1": "stale" });
    expect(await store.applyPinnedDefault("m1")).toBe("de");
    expect(calls).toEqual([["api_save_meeting_summary_language", { meetingId: "m1", summaryLanguage: "de" }]]);
    expect(local.get("summaryLanguageFallback:m1")).toBe(deviceCopy);
  });

  it("applyPinnedDefault without a pin does nothing", async () => {
    const { store, calls } = setup({}, { summaryLanguageDefault: "klingon" });
    expect(await store.applyPinnedDefault("m1")).toBeNull();
    expect(calls).toEqual([]);
  });

  it("detectAndCache stores the normalised detection, and nothing when none was found", async () => {
    const { store, calls, local } = setup({
      api_detect_transcript_summary_language: { language: "da_DK", reason: "cld" },
      api_save_meeting_detected_summary_language: { language: "da", storage: "local_fallback" },
    });
    expect(await store.detectAndCache("m1", ["hej"])).toBe("da");
    expect(calls[1]).toEqual(["api_save_meeting_detected_summary_language", { meetingId: "m1", detectedSummaryLanguage: "da" }]);
    expect(local.get("detectedSummaryLanguageFallback:m1")).toBe("da");

    const none = setup({ api_detect_transcript_summary_language: { language: null, reason: "too short" } });
    expect(await none.store.detectAndCache("m1", ["hm"])).toBeNull();
    expect(none.calls).toHaveLength(1);
  });

  it.each([
    ["the chosen language", { api_get_meeting_summary_language: "fr" }, {}, "fr"],
    ["the device copy when the back end keeps it there", { api_get_meeting_summary_language: { language: null, storage: "local_fallback" } }, { "summaryLanguageFallback:m1": "it" }, "it"],
    ["the cached detection when none was chosen", { api_get_meeting_summary_language: null, api_get_meeting_detected_summary_language: "nl" }, {}, "nl"],
    [
      "a fresh detection when both reads fail",
      { api_get_meeting_summary_language: new Error("x"), api_get_meeting_detected_summary_language: new Error("y"), api_detect_transcript_summary_language: { language: "sv" } },
      {},
      "sv",
    ],
  ])("resolveForWrite: %s", async (_name, answers, local, language) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { store } = setup(answers, local);
    expect(await store.resolveForWrite("m1", ["text"])).toBe(language);
  });
});
