import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import { useConfig } from "../config/ConfigProvider";
import { invoke } from "../lib/ipc";
import { isDownloadingStatus } from "./recordingStart";
import { useIpcEvent } from "./useIpcEvent";

export interface WhisperModel {
  name: string;
  size_mb: number;
  accuracy: string;
  speed: string;
  status: unknown;
  description: string;
}

/** "available", "downloading", "missing", "corrupted" or "error", with a download's percentage. */
export function modelState(status: unknown): { kind: string; progress?: number } {
  if (status === "Available") return { kind: "available" };
  if (status === "Missing") return { kind: "missing" };
  if (isDownloadingStatus(status)) {
    const p = (status as { Downloading?: { progress?: unknown } }).Downloading?.progress;
    return { kind: "downloading", progress: typeof p === "number" ? p : 0 };
  }
  if (typeof status === "object" && status !== null && "Corrupted" in status) return { kind: "corrupted" };
  return { kind: "error" };
}

/** The Whisper models: download one with progress, and choose a downloaded one for transcription. */
export function WhisperModels({ onChosen }: { onChosen(): void }) {
  const { transcriptModelConfig, setTranscriptModelConfig } = useConfig();
  const [models, setModels] = useState<WhisperModel[] | null>(null);
  const [progress, setProgress] = useState<Record<string, number>>({});
  const [failed, setFailed] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    try {
      await invoke("whisper_init").catch(() => undefined);
      const list = await invoke<WhisperModel[]>("whisper_get_available_models");
      setModels(Array.isArray(list) ? list : []);
      setFailed(null);
    } catch (e) {
      console.error("[ModelSetupDialog] whisper_get_available_models failed:", e);
      setFailed(String(e));
    }
  }, []);

  useEffect(() => void refresh(), [refresh]);

  useIpcEvent<{ modelName?: string; progress?: number }>("model-download-progress", (p) => {
    if (typeof p?.modelName === "string" && typeof p.progress === "number") setProgress((s) => ({ ...s, [p.modelName as string]: p.progress as number }));
  });
  const finished = (p: { modelName?: string } | null) => {
    if (typeof p?.modelName === "string") {
      setProgress((s) => {
        const next = { ...s };
        delete next[p.modelName as string];
        return next;
      });
    }
    void refresh();
  };
  useIpcEvent<{ modelName?: string }>("model-download-complete", finished);
  useIpcEvent<{ modelName?: string }>("model-download-cancelled", finished);
  useIpcEvent<{ modelName?: string; error?: string }>("model-download-error", (p) => {
    finished(p);
    toast.error("Model download failed", { description: p?.error ?? "" });
  });

  const download = (name: string) => {
    setProgress((s) => ({ ...s, [name]: 0 }));
    invoke("whisper_download_model", { modelName: name }).catch((e) => {
      console.error("[ModelSetupDialog] whisper_download_model failed:", e);
      finished({ modelName: name });
    });
  };

  const choose = async (name: string) => {
    try {
      await invoke("api_save_transcript_config", { provider: "localWhisper", model: name, apiKey: null });
      setTranscriptModelConfig({ provider: "localWhisper", model: name, apiKey: null });
      onChosen();
    } catch (e) {
      console.error("[ModelSetupDialog] api_save_transcript_config failed:", e);
      toast.error("Could not choose the model", { description: String(e) });
    }
  };

  if (failed) return <p className="muted">The speech models could not be listed: {failed}</p>;
  if (!models) return <p className="muted">Looking for speech models…</p>;

  return (
    <section className="dialog-section">
      <h3>Speech models</h3>
      <ul className="model-list">
        {models.map((m) => {
          const state = modelState(m.status);
          const pct = progress[m.name] ?? (state.kind === "downloading" ? state.progress : undefined);
          const chosen = transcriptModelConfig.provider === "localWhisper" && transcriptModelConfig.model === m.name;
          return (
            <li key={m.name} className="model-row" data-model={m.name}>
              <div className="model-text">
                <span className="model-name">{m.name}</span>
                <span className="muted">
                  {m.size_mb} MB · {m.accuracy} · {m.speed}
                </span>
              </div>
              {pct !== undefined ? (
                <div className="model-progress" role="progressbar" aria-label={`Downloading ${m.name}`} aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
                  <span style={{ width: `${pct}%` }} />
                  <small>{pct}%</small>
                </div>
              ) : state.kind === "available" ? (
                <button type="button" disabled={chosen} onClick={() => void choose(m.name)}>
                  {chosen ? "In use" : "Use"}
                </button>
              ) : (
                <button type="button" onClick={() => download(m.name)}>
                  Download
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
