// Follows the models being pulled into a local Ollama server, for the pages that show their
// progress, and announces each pull's end with a toast.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { listen } from "../lib/ipc";

export interface OllamaDownloadContextValue {
  downloadProgress: Map<string, number>;
  downloadingModels: Set<string>;
  isDownloading(modelName: string): boolean;
  getProgress(modelName: string): number | undefined;
}

const OllamaDownloadContext = createContext<OllamaDownloadContextValue | null>(null);

export function useOllamaDownload(): OllamaDownloadContextValue {
  const value = useContext(OllamaDownloadContext);
  if (!value) throw new Error("useOllamaDownload must be used within OllamaDownloadProvider");
  return value;
}

interface ProgressPayload {
  modelName: string;
  progress: number;
}

export function OllamaDownloadProvider({ children }: { children: ReactNode }) {
  const [downloadProgress, setDownloadProgress] = useState<Map<string, number>>(() => new Map());
  const [downloadingModels, setDownloadingModels] = useState<Set<string>>(() => new Set());

  const forget = useCallback((name: string) => {
    setDownloadProgress((m) => {
      const next = new Map(m);
      next.delete(name);
      return next;
    });
    setDownloadingModels((s) => {
      const next = new Set(s);
      next.delete(name);
      return next;
    });
  }, []);

  useEffect(() => {
    let gone = false;
    const stops: (() => void)[] = [];
    const keep = (stop: () => void) => (gone ? stop() : stops.push(stop));
    void (async () => {
      try {
        keep(
          await listen<ProgressPayload>("ollama-model-download-progress", ({ payload }) => {
            setDownloadProgress((m) => new Map(m).set(payload.modelName, payload.progress));
            setDownloadingModels((s) => new Set(s).add(payload.modelName));
          }),
        );
        keep(
          await listen<{ modelName: string }>("ollama-model-download-complete", ({ payload }) => {
            toast.success(`Model ${payload.modelName} downloaded.`, { description: "Model is now ready to use", duration: 4000 });
            forget(payload.modelName);
          }),
        );
        keep(
          await listen<{ modelName: string; error: string }>("ollama-model-download-error", ({ payload }) => {
            console.error("[OllamaDownloadContext] Download failed:", payload.modelName, payload.error);
            toast.error(`Download failed: ${payload.modelName}`, { description: payload.error, duration: 6000 });
            forget(payload.modelName);
          }),
        );
      } catch (e) {
        console.error("[OllamaDownloadContext] Failed to set up event listeners:", e);
      }
    })();
    return () => {
      gone = true;
      stops.splice(0).forEach((stop) => stop());
    };
  }, [forget]);

  const value = useMemo<OllamaDownloadContextValue>(
    () => ({
      downloadProgress,
      downloadingModels,
      isDownloading: (name) => downloadingModels.has(name),
      getProgress: (name) => downloadProgress.get(name),
    }),
    [downloadProgress, downloadingModels],
  );
  return <OllamaDownloadContext.Provider value={value}>{children}</OllamaDownloadContext.Provider>;
}
