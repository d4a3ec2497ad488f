// The download notices' entries, one per model name, built from the back end's download events.
import { classifyDownloadError, languageModelSizeMib } from "./downloadErrors";

export type DownloadStatus = "downloading" | "completed" | "error" | "cancelled";

export interface DownloadEntry {
  modelName: string;
  displayName: string;
  progress: number;
  downloadedMb: number;
  totalMb: number;
  speedMbps: number;
  unitLabel: string;
  status: DownloadStatus;
  error?: string;
}

/** The Parakeet model's download size in MB, for events that do not say. */
export const PARAKEET_TOTAL_MB = 670;

/** How long an ended entry stays in the map. */
export const REMOVE_AFTER_MS: Record<Exclude<DownloadStatus, "downloading">, number> = {
  completed: 4000,
  error: 11000,
  cancelled: 6000,
};

/** How long a toast stays once its download ended (while downloading it stays). */
export const TOAST_DURATION_MS: Record<Exclude<DownloadStatus, "downloading">, number> = {
  completed: 3000,
  cancelled: 5000,
  error: 10000,
};

export interface ParakeetProgress {
  modelName: string;
  progress: number;
  downloaded_mb?: number;
  total_mb?: number;
  speed_mbps?: number;
  status?: string;
}

export interface LanguageModelProgress {
  model: string;
  progress?: number;
  downloaded_mb?: number;
  total_mb?: number;
  speed_mbps?: number;
  status?: string;
  error?: string;
}

const PARAKEET_NAME = "Speech model · Parakeet";

const num = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

export function parakeetProgressEntry(p: ParakeetProgress): DownloadEntry {
  return {
    modelName: p.modelName,
    displayName: PARAKEET_NAME,
    progress: num(p.progress, 0),
    downloadedMb: num(p.downloaded_mb, 0),
    totalMb: num(p.total_mb, PARAKEET_TOTAL_MB),
    speedMbps: num(p.speed_mbps, 0),
    unitLabel: "MB",
    status: p.status === "cancelled" ? "cancelled" : p.status === "completed" ? "completed" : "downloading",
  };
}

export function parakeetCompleteEntry(modelName: string): DownloadEntry {
  return {
    modelName,
    displayName: PARAKEET_NAME,
    progress: 100,
    downloadedMb: PARAKEET_TOTAL_MB,
    totalMb: PARAKEET_TOTAL_MB,
    speedMbps: 0,
    unitLabel: "MB",
    status: "completed",
  };
}

export function parakeetErrorEntry(modelName: string, error: string): DownloadEntry {
  return {
    modelName,
    displayName: PARAKEET_NAME,
    progress: 0,
    downloadedMb: 0,
    totalMb: PARAKEET_TOTAL_MB,
    speedMbps: 0,
    unitLabel: "MB",
    status: "error",
    error: classifyDownloadError(error),
  };
}

export function languageModelEntry(p: LanguageModelProgress): DownloadEntry {
  const progress = num(p.progress, 0);
  let status: DownloadStatus = "downloading";
  let error: string | undefined;
  if (p.status === "completed" || progress >= 100) status = "completed";
  else if (p.status === "cancelled") status = "cancelled";
  else if (p.status === "error") {
    status = "error";
    error = p.error ? classifyDownloadError(p.error) : "Download failed";
  }
  return {
    modelName: p.model,
    displayName: `Language model · ${p.model}`,
    progress,
    downloadedMb: num(p.downloaded_mb, 0),
    // A total of 0 means the back end does not know it yet.
    totalMb: num(p.total_mb, 0) > 0 ? num(p.total_mb, 0) : languageModelSizeMib(p.model),
    speedMbps: num(p.speed_mbps, 0),
    unitLabel: "MiB",
    status,
    error,
  };
}
