// The tiers the Models card offers for the transcriber and the writer, and how a model's status
// from the back end's lists reads in the card. Plain data and pure functions: the card renders them.

import { classifyDownloadError } from "../../downloads/downloadErrors";

export type TierProvider = "localWhisper" | "parakeet" | "tolmar" | "builtin-ai";
export type TierKey = "standard" | "large" | "danish";

export interface ModelTier {
  provider: TierProvider;
  model: string;
  name: string;
  sizeMb: number;
}

export type TierSet = Partial<Record<TierKey, ModelTier>>;

const WHISPER_TIERS: Record<string, { name: string; sizeMb: number }> = {
  "small-q5_1": { name: "Whisper small", sizeMb: 181 },
  "large-v3-turbo-q5_0": { name: "Whisper large-v3-turbo, compact", sizeMb: 547 },
  "large-v3-q5_0": { name: "Whisper large-v3, compact", sizeMb: 1031 },
  "large-v3-turbo": { name: "Whisper large-v3-turbo", sizeMb: 1549 },
  "large-v3": { name: "Whisper large-v3", sizeMb: 2951 },
};

/** The step-up ladder: each model's Large tier is the next one along. */
export const WHISPER_LADDER = ["small-q5_1", "large-v3-turbo-q5_0", "large-v3-turbo", "large-v3"] as const;
export const WRITER_LADDER = ["gemma3:1b", "qwen3.5:2b", "qwen3.5:4b"] as const;

const WRITER_NAMES: Record<string, string> = { "gemma3:1b": "Gemma 3 1B", "qwen3.5:2b": "Qwen 3.5 2B", "qwen3.5:4b": "Qwen 3.5 4B" };
const WRITER_SIZES: Record<string, number> = { "qwen3.5:2b": 1221, "qwen3.5:4b": 2614, "gemma3:1b": 1019, "gemma3:4b": 2374 };

export const DANISH_TIER: ModelTier = { provider: "tolmar", model: "tolmar-v5-tiny", name: "tolmar, Danish only", sizeMb: 770 };
export const PARAKEET_TIER_SIZE_MB = 670;

export const TIER_LABELS: Record<TierKey, string> = { standard: "Standard", large: "Large", danish: "Danish" };

export function whisperTier(model: string): ModelTier {
  const known = WHISPER_TIERS[model];
  return { provider: "localWhisper", model, name: known?.name ?? model, sizeMb: known?.sizeMb ?? 0 };
}

export function writerTier(model: string): ModelTier {
  return { provider: "builtin-ai", model, name: WRITER_NAMES[model] ?? model, sizeMb: WRITER_SIZES[model] ?? 0 };
}

/** The model after `model` on `ladder`; none when it is the last or not on it. */
export function nextUp(ladder: readonly string[], model: string): string | null {
  const at = ladder.indexOf(model);
  return at >= 0 && at + 1 < ladder.length ? ladder[at + 1] : null;
}

export function transcriberTiers(recommended: { provider: string; model: string }, danishAvailable: boolean): TierSet {
  const tiers: TierSet = {};
  if (recommended.provider === "parakeet") {
    tiers.standard = { provider: "parakeet", model: recommended.model, name: "Parakeet", sizeMb: PARAKEET_TIER_SIZE_MB };
    tiers.large = whisperTier("large-v3-turbo-q5_0");
  } else {
    tiers.standard = whisperTier(recommended.model);
    const up = nextUp(WHISPER_LADDER, recommended.model);
    if (up) tiers.large = whisperTier(up);
  }
  if (danishAvailable) tiers.danish = DANISH_TIER;
  return tiers;
}

export function writerTiers(recommended: string): TierSet {
  const tiers: TierSet = { standard: writerTier(recommended) };
  const up = nextUp(WRITER_LADDER, recommended);
  if (up) tiers.large = writerTier(up);
  return tiers;
}

/** The tier whose provider and model are the role's setting: Danish first, then Large, then Standard. */
export function currentTier(tiers: TierSet, setting: { provider: string; model: string } | null): TierKey | null {
  if (!setting) return null;
  for (const key of ["danish", "large", "standard"] as const) {
    const t = tiers[key];
    if (t && t.provider === setting.provider && t.model === setting.model) return key;
  }
  return null;
}

/** "1.5 GB" from 1000 MB up, else "547 MB". */
export function tierSizeText(sizeMb: number): string {
  return sizeMb >= 1000 ? `${(sizeMb / 1000).toFixed(1)} GB` : `${Math.round(sizeMb)} MB`;
}

// ---- statuses --------------------------------------------------------------------------------

export type CardStatus = { kind: "ready" } | { kind: "missing" } | { kind: "error" } | { kind: "downloading"; progress: number };

export type RowStatus =
  | { kind: "available" }
  | { kind: "missing" }
  | { kind: "downloading"; progress: number }
  | { kind: "error"; error?: string }
  | { kind: "corrupted" };

const percent = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

/** A Whisper or Parakeet list status ("Available", {Downloading: {progress}}, {Error: text}, {Corrupted: …}). */
export function speechRowStatus(status: unknown): RowStatus {
  if (status === "Available") return { kind: "available" };
  if (status === "Missing") return { kind: "missing" };
  if (status && typeof status === "object") {
    const s = status as Record<string, unknown>;
    if ("Downloading" in s) return { kind: "downloading", progress: percent((s.Downloading as { progress?: unknown } | null)?.progress) };
    if ("Error" in s) return { kind: "error", error: typeof s.Error === "string" ? s.Error : undefined };
    if ("Corrupted" in s) return { kind: "corrupted" };
  }
  return { kind: "error" };
}

/** A built-in list status ({type: "available" | "downloading" | "error" | "corrupted" | "not_downloaded"}). */
export function builtinRowStatus(status: unknown): RowStatus {
  const s = (status && typeof status === "object" ? status : { type: status }) as { type?: unknown; progress?: unknown; message?: unknown };
  switch (s.type) {
    case "available":
      return { kind: "available" };
    case "downloading":
      return { kind: "downloading", progress: percent(s.progress) };
    case "corrupted":
      return { kind: "corrupted" };
    case "not_downloaded":
      return { kind: "missing" };
    default:
      return typeof s.message === "string" && s.message ? { kind: "error", error: classifyDownloadError(s.message) } : { kind: "error" };
  }
}

export function cardStatus(row: RowStatus | undefined): CardStatus {
  switch (row?.kind) {
    case "available":
      return { kind: "ready" };
    case "downloading":
      return { kind: "downloading", progress: row.progress };
    case "error":
    case "corrupted":
      return { kind: "error" };
    default:
      return { kind: "missing" };
  }
}

export function danishStatus(installed: boolean, progress: { downloading?: boolean; progress?: number } | null): CardStatus {
  if (installed) return { kind: "ready" };
  if (progress?.downloading) return { kind: "downloading", progress: percent(progress.progress) };
  return { kind: "missing" };
}

export const statusKey = (t: { provider: string; model: string }) => `${t.provider}:${t.model}`;

/** The tier line's tail after the size. */
export function tierStateText(status: CardStatus, current: boolean): string {
  switch (status.kind) {
    case "downloading":
      return ` · Downloading ${Math.round(status.progress)}%`;
    case "error":
      return " · Download failed";
    case "missing":
      return " · Downloads when you choose it";
    default:
      return current ? " · in use" : " · installed";
  }
}

/** A failed start's description: the JSON error's message field when it has one, else the text. */
export function startFailureText(error: unknown): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed && typeof parsed === "object" && typeof (parsed as { message?: unknown }).message === "string") return (parsed as { message: string }).message;
  } catch {
    // Not JSON: the text as it is.
  }
  return text;
}
