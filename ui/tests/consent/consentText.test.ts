import { describe, expect, it } from "vitest";
import {
  CONSENT_REGIONS,
  consentRulesSummary,
  consentRulesText,
  consentWordings,
  nextRegion,
  recordButtonState,
  regionName,
} from "../../src/consent/consentText";

describe("consent wording", () => {
  it("has a wording per region, and English with the region's display name elsewhere", () => {
    expect(consentWordings("DK")).toMatchObject({ label: "Danmark", language: "da" });
    expect(consentWordings("DK").text.startsWith("Jeg optager det her møde. ")).toBe(true);
    expect(consentWordings("DE")).toEqual({
      region: "DE",
      label: "Deutschland",
      language: "de",
      text: "Ich zeichne dieses Gespräch auf. Aufnahme und Protokoll bleiben auf meinem Rechner. Ist das für alle in Ordnung?",
    });
    expect(consentWordings("FR")).toMatchObject({ label: "France", language: "fr", text: "J’enregistre cette réunion. L’enregistrement et le compte rendu restent sur ma machine." });
    const english = "I’m recording this meeting. The recording and the notes stay on my machine.";
    expect(consentWordings("SE")).toEqual({ region: "SE", label: "Sweden", language: "en", text: english });
    // No name known: the code itself; no code: no label.
    expect(consentWordings("XZ").label).toBe("XZ");
    expect(consentWordings("1A").label).toBe("1A");
    expect(consentWordings("").label).toBe("");
    expect(CONSENT_REGIONS).toEqual([
      { region: "DK", label: "Danmark" },
      { region: "DE", label: "Deutschland" },
      { region: "FR", label: "France" },
    ]);
  });

  it.each([
    ["DK", false, "In Denmark you may record a conversation you take part in. Saying so is courtesy, not law."],
    ["DE", true, "In Germany everyone has to agree first. Click each person as they say yes."],
    ["FR", false, "In France people must be told and able to object. Brisel keeps the record that you told them."],
    ["SE", true, "Everyone has to agree first. Click each person as they say yes."],
    ["SE", false, "Tell people you are recording. Brisel keeps the record that you told them."],
  ])("rules for %s (strict %s)", (region, strict, text) => {
    expect(consentRulesText(region, strict)).toBe(text);
  });

  it("cycles DK → DE → FR → DK; any other region goes to DK", () => {
    expect(["DK", "DE", "FR", "SE", ""].map(nextRegion)).toEqual(["DE", "FR", "DK", "DK", "DK"]);
    expect(["DK", "DE", "FR", "SE"].map(regionName)).toEqual(["Denmark", "Germany", "France", "SE"]);
  });

  it("sums the rules up with the announcement's language", () => {
    expect(consentRulesSummary({ strict: true, language: "de" })).toBe("Everyone must agree before anything is kept. The announcement is in German.");
    expect(consentRulesSummary({ strict: false, language: "da" })).toBe("Telling people is enough. The announcement is in Danish.");
    expect(consentRulesSummary({ strict: false, language: "qq1" })).toBe("Telling people is enough. The announcement is in qq1.");
  });
});

describe("recordButtonState", () => {
  const p = (...agreed: boolean[]) => agreed.map((a, i) => ({ name: `P${i}`, agreed: a }));
  it.each([
    [false, p(), "Record", true],
    [false, p(false), "Record", true],
    [true, p(), "Add who is in the room", false],
    [true, p(true, false), "1 of 2 agreed", false],
    [true, p(false, false, false), "0 of 3 agreed", false],
    [true, p(true, true), "Record", true],
  ])("strict %s with %j", (strict, participants, label, enabled) => {
    expect(recordButtonState(strict, participants)).toEqual({ label, enabled });
  });
});
