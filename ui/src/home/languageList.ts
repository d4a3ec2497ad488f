// The transcription languages: the two automatic entries, then the languages of Whisper's
// multilingual models in the model's own order (Cantonese is left out: the multilingual models
// this version ships do not know it).

export interface Language {
  code: string;
  name: string;
}

export const AUTO_LANGUAGES: readonly Language[] = [
  { code: "auto", name: "Auto Detect (Original Language)" },
  { code: "auto-translate", name: "Auto Detect (Translate to English)" },
];

const WHISPER_LANGUAGES: readonly Language[] = (
  [
    ["en", "English"], ["zh", "Chinese"], ["de", "German"], ["es", "Spanish"], ["ru", "Russian"],
    ["ko", "Korean"], ["fr", "French"], ["ja", "Japanese"], ["pt", "Portuguese"], ["tr", "Turkish"],
    ["pl", "Polish"], ["ca", "Catalan"], ["nl", "Dutch"], ["ar", "Arabic"], ["sv", "Swedish"],
    ["it", "Italian"], ["id", "Indonesian"], ["hi", "Hindi"], ["fi", "Finnish"], ["vi", "Vietnamese"],
    ["he", "Hebrew"], ["uk", "Ukrainian"], ["el", "Greek"], ["ms", "Malay"], ["cs", "Czech"],
    ["ro", "Romanian"], ["da", "Danish"], ["hu", "Hungarian"], ["ta", "Tamil"], ["no", "Norwegian"],
    ["th", "Thai"], ["ur", "Urdu"], ["hr", "Croatian"], ["bg", "Bulgarian"], ["lt", "Lithuanian"],
    ["la", "Latin"], ["mi", "Maori"], ["ml", "Malayalam"], ["cy", "Welsh"], ["sk", "Slovak"],
    ["te", "Telugu"], ["fa", "Persian"], ["lv", "Latvian"], ["bn", "Bengali"], ["sr", "Serbian"],
    ["az", "Azerbaijani"], ["sl", "Slovenian"], ["kn", "Kannada"], ["et", "Estonian"], ["mk", "Macedonian"],
    ["br", "Breton"], ["eu", "Basque"], ["is", "Icelandic"], ["hy", "Armenian"], ["ne", "Nepali"],
    ["mn", "Mongolian"], ["bs", "Bosnian"], ["kk", "Kazakh"], ["sq", "Albanian"], ["sw", "Swahili"],
    ["gl", "Galician"], ["mr", "Marathi"], ["pa", "Punjabi"], ["si", "Sinhala"], ["km", "Khmer"],
    ["sn", "Shona"], ["yo", "Yoruba"], ["so", "Somali"], ["af", "Afrikaans"], ["oc", "Occitan"],
    ["ka", "Georgian"], ["be", "Belarusian"], ["tg", "Tajik"], ["sd", "Sindhi"], ["gu", "Gujarati"],
    ["am", "Amharic"], ["yi", "Yiddish"], ["lo", "Lao"], ["uz", "Uzbek"], ["fo", "Faroese"],
    ["ht", "Haitian Creole"], ["ps", "Pashto"], ["tk", "Turkmen"], ["nn", "Norwegian Nynorsk"], ["mt", "Maltese"],
    ["sa", "Sanskrit"], ["lb", "Luxembourgish"], ["my", "Myanmar"], ["bo", "Tibetan"], ["tl", "Tagalog"],
    ["mg", "Malagasy"], ["as", "Assamese"], ["tt", "Tatar"], ["haw", "Hawaiian"], ["ln", "Lingala"],
    ["ha", "Hausa"], ["ba", "Bashkir"], ["jw", "Javanese"], ["su", "Sundanese"],
  ] as const
).map(([code, name]) => ({ code, name }));

/** Every entry a language picker offers, the automatic ones first. */
export const languageList: readonly Language[] = [...AUTO_LANGUAGES, ...WHISPER_LANGUAGES];

/** The specific languages (no automatic entries), sorted by English name. */
export function specificLanguagesByName(): Language[] {
  return [...WHISPER_LANGUAGES].sort((a, b) => a.name.localeCompare(b.name, "en"));
}

/** The English name of `code`, or the code itself when the list does not know it. */
export function languageName(code: string): string {
  return languageList.find((l) => l.code === code)?.name ?? code;
}
