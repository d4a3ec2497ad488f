// The languages an outcome (summary) can be written in, in the order the pickers show them.

export interface OutcomeLanguage {
  code: string;
  label: string;
}

export const OUTCOME_LANGUAGES: readonly OutcomeLanguage[] = [
  { code: "en", label: "English" },
  { code: "zh", label: "Chinese" },
  { code: "zh-tw", label: "Traditional Chinese" },
  { code: "de", label: "German" },
  { code: "es", label: "Spanish" },
  { code: "ru", label: "Russian" },
  { code: "ko", label: "Korean" },
  { code: "fr", label: "French" },
  { code: "ja", label: "Japanese" },
  { code: "pt", label: "Portuguese" },
  { code: "it", label: "Italian" },
  { code: "nl", label: "Dutch" },
  { code: "pl", label: "Polish" },
  { code: "ar", label: "Arabic" },
  { code: "hi", label: "Hindi" },
  { code: "ta", label: "Tamil" },
  { code: "tr", label: "Turkish" },
  { code: "vi", label: "Vietnamese" },
  { code: "th", label: "Thai" },
  { code: "id", label: "Indonesian" },
  { code: "sv", label: "Swedish" },
  { code: "cs", label: "Czech" },
  { code: "da", label: "Danish" },
  { code: "fi", label: "Finnish" },
  { code: "el", label: "Greek" },
  { code: "he", label: "Hebrew" },
  { code: "hu", label: "Hungarian" },
  { code: "no", label: "Norwegian" },
  { code: "ro", label: "Romanian" },
  { code: "uk", label: "Ukrainian" },
];

const LABELS = new Map(OUTCOME_LANGUAGES.map((l) => [l.code, l.label]));

/**
 * The listed code for a language tag in any common spelling ("zh_TW", "pt-BR"), or null when the
 * tag names no listed language. Only the base language is tried after the full tag, so an unlisted
 * region never maps onto a different listed variant.
 */
export function normalizeOutcomeLanguage(value: string | null | undefined): string | null {
  if (typeof value !== "string" || value === "") return null;
  const tag = value.toLowerCase().replace(/_/g, "-");
  if (LABELS.has(tag)) return tag;
  const base = tag.split("-", 1)[0];
  return LABELS.has(base) ? base : null;
}

/** The label of a code; an unlisted code is shown as itself. */
export function outcomeLanguageLabel(code: string): string {
  return LABELS.get(code) ?? code;
}
