// The languages an outcome (summary) can be written in, in the order the pages list them.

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

const CODES = new Set(OUTCOME_LANGUAGES.map((l) => l.code));

/** A listed outcome language for `value` ("pt_BR" gives "pt", "ZH-TW" gives "zh-tw"), or null. */
export function normalizeOutcomeLanguage(value: string | null | undefined): string | null {
  if (typeof value !== "string" || value === "") return null;
  const code = value.toLowerCase().replaceAll("_", "-");
  if (CODES.has(code)) return code;
  const base = code.split("-")[0];
  return CODES.has(base) ? base : null;
}

/** The label of a code; an unlisted code is its own label. */
export function outcomeLanguageLabel(code: string): string {
  return OUTCOME_LANGUAGES.find((l) => l.code === code)?.label ?? code;
}
