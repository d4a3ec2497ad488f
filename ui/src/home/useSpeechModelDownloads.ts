import { useState } from "react";
import { useIpcEvent } from "./useIpcEvent";

/** The card's percentage: the lowest among the downloads in flight, each held at 0..99 until it completes. */
export function lowestDownloadPercent(downloads: Readonly<Record<string, number>>): number | null {
  const values = Object.values(downloads);
  if (values.length === 0) return null;
  return Math.min(...values.map((p) => Math.min(99, Math.max(0, Math.round(Number.isFinite(p) ? p : 0)))));
}

/**
 * The speech-model downloads in flight, by model name, from the download events. A download leaves
 * the list only with its completion, cancellation or error event, so 100 % shows as 99 % until then.
 */
export function useSpeechModelDownloads(): number | null {
  const [downloads, setDownloads] = useState<Record<string, number>>({});
  const drop = (p: { modelName?: unknown } | null) => {
    const name = p?.modelName;
    if (typeof name !== "string") return;
    setDownloads((d) => {
      if (!(name in d)) return d;
      const next = { ...d };
      delete next[name];
      return next;
    });
  };
  useIpcEvent<{ modelName?: unknown; progress?: unknown }>("model-download-progress", (p) => {
    if (typeof p?.modelName === "string" && typeof p.progress === "number") {
      setDownloads((d) => ({ ...d, [p.modelName as string]: p.progress as number }));
    }
  });
  useIpcEvent("model-download-complete", drop);
  useIpcEvent("model-download-cancelled", drop);
  useIpcEvent("model-download-error", drop);
  return lowestDownloadPercent(downloads);
}
