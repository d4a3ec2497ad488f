import { describe, expect, it } from "vitest";
import { OUTCOME_LANGUAGES, normalizeOutcomeLanguage, outcomeLanguageLabel } from "../../src/config/outcomeLanguages";

describe("outcome languages", () => {
  it.each([
    ["ZH_TW", "zh-tw"],
    ["zh-tw", "zh-tw"],
    ["pt-BR", "pt"],
    ["de", "de"],
    ["EN-us", "en"],
    ["xx", null],
    ["", null],
    [null, null],
    ["-", null],
  ])("%s normalises to %s", (input, expected) => {
    expect(normalizeOutcomeLanguage(input)).toBe(expected);
  });

  it("lists thirty languages, English first, and labels unlisted codes by themselves", () => {
    expect(OUTCOME_LANGUAGES).toHaveLength(30);
    expect(OUTCOME_LANGUAGES[0]).toEqual({ code: "en", label: "English" });
    expect(outcomeLanguageLabel("zh-tw")).toBe("Traditional Chinese");
    expect(outcomeLanguageLabel("xx")).toBe("xx");
  });
});
