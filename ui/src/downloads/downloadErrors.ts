// Short texts for download failures, shared by the download notices and the setup flow, and the
// language models' download sizes for when the back end reports no total.

const RULES: [string[], string][] = [
  [["network", "connection", "timeout", "failed to start download"], "Network error. Check your internet connection."],
  [["status:", "http"], "Server error. The download is temporarily unavailable."],
  [["disk", "write", "file"], "Storage error. Check the free space on this device."],
  [["invalid", "validation"], "The file did not verify. Please retry the download."],
];

/** The short text for a download error; the first matching rule wins, so order matters. */
export function classifyDownloadError(text: string): string {
  const lower = text.toLowerCase();
  for (const [words, short] of RULES) if (words.some((w) => lower.includes(w))) return short;
  return text;
}

/** Download sizes of the on-device language models, in MiB. */
export const LANGUAGE_MODEL_SIZES_MIB: Record<string, number> = {
  "qwen3.5:2b": 1221,
  "qwen3.5:4b": 2614,
  "gemma3:1b": 1019,
  "gemma3:4b": 2374,
};

/** A language model's download size in MiB; 0 when unknown. */
export function languageModelSizeMib(model: string): number {
  return LANGUAGE_MODEL_SIZES_MIB[model] ?? 0;
}

/** "~2.3 GiB" from 1024 MiB, "~900 MiB" below, "" for an unknown size. */
export function languageModelSizeText(model: string): string {
  const mib = languageModelSizeMib(model);
  if (mib <= 0) return "";
  return mib >= 1024 ? `~${(mib / 1024).toFixed(1)} GiB` : `~${Math.round(mib)} MiB`;
}
