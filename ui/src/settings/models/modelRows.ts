// How one model reads as a row of a model list: its title, its detail text, its description and
// the actions its status allows. Shared by the speech-model lists, the built-in list and Ollama's.
import type { RowStatus } from "./modelTiers";

export type RowAction = "Use" | "Remove" | "Download" | "Cancel" | "Retry" | "Download again";

export interface ModelRowInput {
  status: RowStatus;
  cancelling?: boolean;
  inUse?: boolean;
  recommended?: boolean;
  sizeLabel?: string;
  detail?: string;
  cancellable?: boolean;
  note?: string;
}

export interface ModelRowSpec {
  description: string;
  warning: boolean;
  actions: RowAction[];
  progress: number | null;
}

export function modelRowSpec(row: ModelRowInput): ModelRowSpec {
  const s = row.status;
  const plain = (description: string, actions: RowAction[]): ModelRowSpec => ({ description, warning: false, actions, progress: null });
  switch (s.kind) {
    case "available": {
      const mark = row.inUse ? "in use" : row.recommended ? "recommended" : "";
      const parts = [row.sizeLabel, mark, row.inUse ? "" : row.detail].filter(Boolean) as string[];
      return plain(parts.join(" · "), row.inUse ? ["Remove"] : ["Use", "Remove"]);
    }
    case "missing": {
      const parts = [row.sizeLabel, row.recommended ? "recommended" : "", row.detail].filter(Boolean) as string[];
      return plain(parts.join(" · "), ["Download"]);
    }
    case "downloading": {
      const progress = Math.round(s.progress);
      const description = row.cancelling ? "Cancelling…" : `Downloading · ${progress}%${row.note ? ` · ${row.note}` : ""}`;
      const canCancel = !row.cancelling && row.cancellable !== false;
      return { description, warning: false, actions: canCancel ? ["Cancel"] : [], progress };
    }
    case "error":
      return { description: s.error ? `The download failed. ${s.error}` : "The download failed.", warning: true, actions: ["Retry"], progress: null };
    case "corrupted":
      return { description: "The file is damaged. Remove it or download it again.", warning: true, actions: ["Remove", "Download again"], progress: null };
  }
}

// ---- Whisper ---------------------------------------------------------------------------------

const WHISPER_TITLES: Record<string, string> = {
  small: "Small",
  "medium-q5_0": "Medium",
  "large-v3-q5_0": "Large V3 Compressed",
  "large-v3-turbo": "Large V3 Turbo",
  "large-v3": "Large V3",
};

export function whisperTitle(name: string): string {
  return `Whisper ${WHISPER_TITLES[name] ?? name}`;
}

const SPEEDS: Record<string, string> = { "Very Fast": "Real time", Fast: "Fast processing", Medium: "Moderate speed", Slow: "Slower processing" };

/** The name without a trailing quantisation suffix. */
export function baseModelName(name: string): string {
  return name.replace(/-q(4_0|4_1|5_0|5_1)$/, "");
}

function whisperQuality(name: string, accuracy: string): string {
  switch (baseModelName(name)) {
    case "large-v3":
      return "Most accurate";
    case "large-v3-turbo":
      return "Best accuracy with speed";
    case "medium":
      return accuracy === "High" ? "Professional quality" : "Balanced quality";
    case "small":
      return "Good accuracy";
    case "base":
      return "Balanced quality";
    case "tiny":
      return "Fastest option";
    default:
      return "";
  }
}

export function whisperDetail(model: { name: string; speed: string; accuracy: string }): string {
  const speed = SPEEDS[model.speed] ?? model.speed;
  let quality = whisperQuality(model.name, model.accuracy);
  if (model.name.endsWith("-q5_0")) quality += ", optimized";
  else if (model.name.endsWith("-q4_0")) quality += ", ultra fast";
  return [speed, quality].filter(Boolean).join(", ");
}

/** large-v3-turbo first, the rest in the back end's order. */
export function orderWhisper<T extends { name: string }>(models: readonly T[]): T[] {
  return [...models.filter((m) => m.name === "large-v3-turbo"), ...models.filter((m) => m.name !== "large-v3-turbo")];
}

// ---- Parakeet --------------------------------------------------------------------------------

const PARAKEET_FRIENDLY: Record<string, string> = {
  "parakeet-tdt-0.6b-v3-int8": "Lightning",
  "parakeet-tdt-0.6b-v2-int8": "Compact",
  "parakeet-tdt-0.6b-v3-fp32": "Precise",
};

const PARAKEET_TAGLINES: Record<string, string> = {
  "parakeet-tdt-0.6b-v3-int8": "Real time • Best for speed, great accuracy",
  "parakeet-tdt-0.6b-v2-int8": "Real time • Smaller size",
  "parakeet-tdt-0.6b-v3-fp32": "20x real-time • Higher accuracy",
};

/** The short name the Parakeet toasts use ("Lightning"). */
export function parakeetFriendly(name: string): string {
  return PARAKEET_FRIENDLY[name] ?? name;
}

export function parakeetTitle(name: string): string {
  return `Parakeet ${parakeetFriendly(name)}`;
}

export function parakeetDetail(model: { name: string; description?: string }): string {
  return (PARAKEET_TAGLINES[model.name] ?? model.description ?? "").replace(" • ", ", ");
}

export function orderParakeet<T extends { name: string }>(models: readonly T[]): T[] {
  const first = "parakeet-tdt-0.6b-v3-int8";
  return [...models.filter((m) => m.name === first), ...models.filter((m) => m.name !== first)];
}

// ---- built-in --------------------------------------------------------------------------------

/** "~800 MiB" below 1024 MiB, else "~2.3 GiB"; nothing for 0. */
export function mibSizeText(sizeMb: number): string {
  if (!sizeMb) return "";
  return sizeMb < 1024 ? `~${Math.round(sizeMb)} MiB` : `~${(sizeMb / 1024).toFixed(1)} GiB`;
}

export function builtinDetail(model: { description?: string; context_size?: number }): string {
  return [model.description, model.context_size ? `${model.context_size} tokens` : ""].filter(Boolean).join(", ");
}

/** The note of a built-in download: "512.0 of 1221.0 MiB · 4.2 MiB/s". */
export function builtinProgressNote(p: { downloadedMb?: number; totalMb?: number; speedMbps?: number }): string {
  const parts: string[] = [];
  if (p.totalMb && p.totalMb > 0) parts.push(`${(p.downloadedMb ?? 0).toFixed(1)} of ${p.totalMb.toFixed(1)} MiB`);
  let note = parts.join("");
  if (p.speedMbps && p.speedMbps > 0) note += `${note ? " · " : ""}${p.speedMbps.toFixed(1)} MiB/s`;
  return note;
}

// ---- progress throttle -----------------------------------------------------------------------

export const PROGRESS_MIN_INTERVAL_MS = 300;
export const PROGRESS_MIN_STEP = 5;

/** Whether a progress event updates its row: 300 ms since the last update, or a move of 5 points. */
export function progressUpdates(last: { at: number; progress: number } | undefined, now: number, progress: number): boolean {
  if (!last) return true;
  return now - last.at >= PROGRESS_MIN_INTERVAL_MS || Math.abs(progress - last.progress) >= PROGRESS_MIN_STEP;
}
