// The models the setup offers, how their choices are written as option values, and the install
// step's arithmetic (part states, the overall state and the size-weighted percent).

export type SpeechProvider = "parakeet" | "localWhisper";

export const DEFAULT_SPEECH_MODEL: Record<SpeechProvider, string> = {
  parakeet: "parakeet-tdt-0.6b-v3-int8",
  localWhisper: "large-v3-turbo",
};

export interface SpeechModelInfo {
  provider: SpeechProvider;
  model: string;
  name: string;
  description: string;
  sizeMb: number;
}

export const SPEECH_MODELS: readonly SpeechModelInfo[] = [
  { provider: "localWhisper", model: "large-v3-turbo", name: "Whisper large-v3-turbo", description: "The most accurate transcription available, running fully on this device.", sizeMb: 1600 },
  { provider: "parakeet", model: "parakeet-tdt-0.6b-v3-int8", name: "Parakeet", description: "Fast, real-time transcription that runs well on any hardware, including CPU-only machines.", sizeMb: 670 },
  { provider: "localWhisper", model: "large-v3-turbo-q5_0", name: "Whisper large-v3-turbo (compact)", description: "Near the full model's accuracy in a third of the size. Reads Danish and other languages well.", sizeMb: 547 },
  { provider: "localWhisper", model: "small-q5_1", name: "Whisper small (compact)", description: "The smallest Whisper worth using; for phones with less memory.", sizeMb: 181 },
  { provider: "localWhisper", model: "large-v3", name: "Whisper large-v3", description: "Full precision, highest possible accuracy. Slower and larger than the default.", sizeMb: 2900 },
  { provider: "localWhisper", model: "medium-q5_0", name: "Whisper medium", description: "Balanced accuracy and speed, with a smaller download.", sizeMb: 514 },
  { provider: "localWhisper", model: "small", name: "Whisper small", description: "The fastest local option, with good quality for quick transcription.", sizeMb: 466 },
];

export interface LanguageModelInfo {
  model: string;
  name: string;
  description: string;
  sizeMb: number;
}

export const LANGUAGE_MODELS: readonly LanguageModelInfo[] = [
  { model: "qwen3.5:4b", name: "Qwen 3.5 4B", description: "High quality. The best local option in the current lineup.", sizeMb: 2614 },
  { model: "qwen3.5:2b", name: "Qwen 3.5 2B", description: "Balanced. Higher quality with modest requirements.", sizeMb: 1221 },
  { model: "gemma3:4b", name: "Gemma 3 4B", description: "A good quality and speed trade-off. Needs about 3.5 GB of RAM.", sizeMb: 2374 },
  { model: "gemma3:1b", name: "Gemma 3 1B", description: "The fastest. Runs on any hardware with about 1 GB of RAM.", sizeMb: 1019 },
];

export const isSpeechProvider = (p: unknown): p is SpeechProvider => p === "parakeet" || p === "localWhisper";

export const speechOptionValue = (provider: string, model: string) => `${provider}::${model}`;

/** An option value back to its provider and model: split at the first "::" only. */
export function parseSpeechOption(value: string): { provider: SpeechProvider; model: string } | null {
  const at = value.indexOf("::");
  if (at < 0) return null;
  const provider = value.slice(0, at);
  const model = value.slice(at + 2);
  return isSpeechProvider(provider) && model !== "" ? { provider, model } : null;
}

/** A listed model as listed; an unlisted one like its provider's first entry, under its own name. */
export function speechModelInfo(provider: string, model: string): SpeechModelInfo {
  const listed = SPEECH_MODELS.find((m) => m.provider === provider && m.model === model);
  if (listed) return listed;
  const like = SPEECH_MODELS.find((m) => m.provider === provider) ?? SPEECH_MODELS[0];
  return { ...like, model, name: model };
}

export function languageModelInfo(model: string): LanguageModelInfo {
  return LANGUAGE_MODELS.find((m) => m.model === model) ?? { model, name: model, description: "", sizeMb: 0 };
}

/** "" for nothing, "670 MB" below 1000, else "1.6 GB". */
export function sizeText(mb: number): string {
  if (!(mb > 0)) return "";
  return mb < 1000 ? `${Math.round(mb)} MB` : `${(mb / 1000).toFixed(1)} GB`;
}

export type PartState = "idle" | "downloading" | "ready" | "failed" | "skipped";
export type OverallState = "idle" | "downloading" | "speech-ready" | "ready" | "failed";

export function partState(p: { skipped?: boolean; installed: boolean; error: string | null; downloading: boolean }): PartState {
  if (p.skipped) return "skipped";
  if (p.installed) return "ready";
  if (p.error) return "failed";
  return p.downloading ? "downloading" : "idle";
}

export function overallState(speech: PartState, language: PartState, started: boolean): OverallState {
  if (speech === "failed") return "failed";
  if (speech === "ready") return language === "ready" || language === "skipped" ? "ready" : "speech-ready";
  return started ? "downloading" : "idle";
}

export interface WeightedPart {
  state: PartState;
  percent: number;
  /** The size the back end reported, 0 when none. */
  reportedMb: number;
  catalogueMb: number;
}

/** A part's size: what the back end reported, else the catalogue's. */
const partMb = (p: WeightedPart) => (p.reportedMb > 0 ? p.reportedMb : p.catalogueMb);

/** 100 when ready; else the mean of the parts not skipped, weighted by size. */
export function overallPercent(overall: OverallState, parts: WeightedPart[]): number {
  if (overall === "ready") return 100;
  let weight = 0;
  let sum = 0;
  for (const part of parts) {
    if (part.state === "skipped") continue;
    const w = partMb(part);
    const pct = part.state === "ready" ? 100 : Math.max(0, Math.min(100, Number.isFinite(part.percent) ? part.percent : 0));
    weight += w;
    sum += w * pct;
  }
  return weight > 0 ? sum / weight : 0;
}

/**
 * The size beside the install step's state word: before anything starts, what will come; while a
 * download runs, how much of it has come; when nothing runs and a model is in place (found there,
 * or downloaded), the size on disk of what is in place, never another model's size beside it.
 */
export function installSizeLine(overall: OverallState, parts: WeightedPart[], downloading: boolean): string {
  const totalMb = parts.reduce((sum, p) => sum + (p.state === "skipped" ? 0 : partMb(p)), 0);
  if (overall === "idle") return sizeText(totalMb);
  if (overall === "ready" || (overall === "speech-ready" && !downloading)) {
    return `${sizeText(parts.reduce((sum, p) => sum + (p.state === "ready" ? partMb(p) : 0), 0)) || "0 MB"} on disk`;
  }
  return `${sizeText((totalMb * overallPercent(overall, parts)) / 100) || "0 MB"} of ${sizeText(totalMb)}`;
}

/** The install step's bar: how full, what it measures, and the size line beside the state word. */
export interface InstallBar {
  percent: number;
  label: string;
  sizeLine: string;
}

/**
 * Once the speech model is in place the bar follows the language model, the one part still to
 * come, and says so: the mean of both would stand at a few per cent under "Speech model ready".
 * `parts` are the speech model's and the language model's, in that order.
 */
export function installBar(overall: OverallState, parts: [WeightedPart, WeightedPart], downloading: boolean): InstallBar {
  const [, language] = parts;
  if (overall === "speech-ready" && language.state !== "skipped" && language.state !== "ready") {
    const percent = overallPercent("downloading", [language]);
    const sizeLine = downloading ? `the language model: ${installSizeLine("downloading", [language], true)}` : installSizeLine(overall, parts, downloading);
    return { percent, label: "Language model download", sizeLine };
  }
  return { percent: overallPercent(overall, parts), label: "Download progress", sizeLine: installSizeLine(overall, parts, downloading) };
}
