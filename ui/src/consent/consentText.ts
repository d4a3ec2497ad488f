// What the consent step says: the announcement per region, the rules in a sentence, the names of
// the regions, and the record button's label. Pure functions of the consent settings.
import type { ConsentParticipant, ConsentSettings } from "../recording/extras/extrasStore";

export interface ConsentWording {
  region: string;
  /** The region's own name as the region list shows it ("Danmark"), or its English name. */
  label: string;
  /** The language of the announcement ("da", "de", "fr", "en"). */
  language: string;
  /** The announcement, word for word. */
  text: string;
}

const WORDINGS: Record<string, Omit<ConsentWording, "region">> = {
  DK: {
    label: "Danmark",
    language: "da",
    text: "Jeg optager det her møde. Optagelsen og referatet bliver på min maskine.",
  },
  DE: {
    label: "Deutschland",
    language: "de",
    text: "Ich zeichne dieses Gespräch auf. Aufnahme und Protokoll bleiben auf meinem Rechner. Ist das für alle in Ordnung?",
  },
  FR: {
    label: "France",
    language: "fr",
    text: "J’enregistre cette réunion. L’enregistrement et le compte rendu restent sur ma machine.",
  },
};

const OTHER_TEXT = "I’m recording this meeting. The recording and the notes stay on my machine.";

/** The regions the pages offer, with their own names. */
export const CONSENT_REGIONS: readonly { region: string; label: string }[] = ["DK", "DE", "FR"].map((region) => ({
  region,
  label: WORDINGS[region].label,
}));

/** The English name of a region code; the code itself when none is known, empty for an empty code. */
export function regionDisplayName(region: string): string {
  if (region === "") return "";
  try {
    return new Intl.DisplayNames(["en"], { type: "region", fallback: "code" }).of(region) ?? region;
  } catch {
    // Not a well-formed region code ("1A"): there is no name to give.
    return region;
  }
}

/** The English name of a language code; the code itself when none is known. */
export function languageDisplayName(language: string): string {
  if (language === "") return "";
  try {
    return new Intl.DisplayNames(["en"], { type: "language", fallback: "code" }).of(language) ?? language;
  } catch {
    return language;
  }
}

export function consentWordings(region: string): ConsentWording {
  const known = WORDINGS[region];
  if (known) return { region, ...known };
  return { region, label: regionDisplayName(region), language: "en", text: OTHER_TEXT };
}

/** The wording language of a region: "da", "de", "fr", else "en". */
export function wordingLanguage(region: string): string {
  return WORDINGS[region]?.language ?? "en";
}

export function consentRulesText(region: string, strict: boolean): string {
  switch (region) {
    case "DK":
      return "In Denmark you may record a conversation you take part in. Saying so is courtesy, not law.";
    case "DE":
      return "In Germany everyone has to agree first. Click each person as they say yes.";
    case "FR":
      return "In France people must be told and able to object. Brisel keeps the record that you told them.";
    default:
      return strict
        ? "Everyone has to agree first. Click each person as they say yes."
        : "Tell people you are recording. Brisel keeps the record that you told them.";
  }
}

/** The name the region button uses. */
export function regionName(region: string): string {
  return { DK: "Denmark", DE: "Germany", FR: "France" }[region] ?? region;
}

/** The next region of the button's cycle: DK → DE → FR → DK; any other goes to DK. */
export function nextRegion(region: string): string {
  return { DK: "DE", DE: "FR", FR: "DK" }[region] ?? "DK";
}

/** One line for the settings: the rule, then the announcement's language. */
export function consentRulesSummary(settings: Pick<ConsentSettings, "strict" | "language">): string {
  const rule = settings.strict ? "Everyone must agree before anything is kept." : "Telling people is enough.";
  return `${rule} The announcement is in ${languageDisplayName(settings.language)}.`;
}

export interface RecordButtonState {
  label: string;
  enabled: boolean;
}

export function recordButtonState(strict: boolean, participants: readonly ConsentParticipant[]): RecordButtonState {
  if (!strict) return { label: "Record", enabled: true };
  if (participants.length === 0) return { label: "Add who is in the room", enabled: false };
  const agreed = participants.filter((p) => p.agreed).length;
  if (agreed < participants.length) return { label: `${agreed} of ${participants.length} agreed`, enabled: false };
  return { label: "Record", enabled: true };
}
