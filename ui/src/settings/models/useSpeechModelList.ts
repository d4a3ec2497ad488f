// One list of downloadable speech models (Whisper or Parakeet): the back end's list, the download
// events, and the download, use, cancel and remove actions. The two lists differ only in the
// commands, the events and a few rules, which `SpeechListKind` states.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { useConfig } from "../../config/ConfigProvider";
import { errorText } from "../../lib/errorText";
import { invoke, listen } from "../../lib/ipc";
import { progressUpdates } from "./modelRows";
import { speechRowStatus, type RowStatus } from "./modelTiers";

export interface SpeechModel {
  name: string;
  size_mb?: number;
  speed?: string;
  accuracy?: string;
  description?: string;
  status: unknown;
}

export interface SpeechListKind {
  provider: "localWhisper" | "parakeet";
  commands: { init: string; list: string; download: string; cancel: string; remove: string };
  events: { progress: string; complete: string; error: string };
  /** The name toasts use for a model. */
  toastName(name: string): string;
  /** Parakeet: listeners are registered before the first read, and a cancel is ended by events. */
  eventsFirst: boolean;
}

/** The names of models this page started downloading, kept across page loads. */
export const DOWNLOADING_KEY = "downloading-models";
export const CANCEL_POLL_MS = 1000;

function readDownloading(): string[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(DOWNLOADING_KEY) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter((n): n is string => typeof n === "string") : [];
  } catch {
    return [];
  }
}

function writeDownloading(names: string[]): void {
  try {
    localStorage.setItem(DOWNLOADING_KEY, JSON.stringify(names));
  } catch {
    // Storage refused: the list lives for this page load only.
  }
}

const addDownloading = (name: string) => writeDownloading([...readDownloading().filter((n) => n !== name), name]);
const dropDownloading = (name: string) => writeDownloading(readDownloading().filter((n) => n !== name));

export interface SpeechModelList {
  models: SpeechModel[] | null;
  loadError: string | null;
  statusOf(name: string): RowStatus;
  cancelling: ReadonlySet<string>;
  download(name: string): void;
  use(name: string): void;
  remove(name: string): void;
  cancel(name: string): void;
}

/** `onChosen` is told after the user's Use has stored a model (the home page's dialog then closes). */
export function useSpeechModelList(kind: SpeechListKind, onChosen?: () => void): SpeechModelList {
  const { transcriptModelConfig, setTranscriptModelConfig } = useConfig();
  const [models, setModels] = useState<SpeechModel[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  // What this page knows newer than the last list: downloads it started, progress, failures.
  const [overrides, setOverrides] = useState<Record<string, RowStatus>>({});
  const [cancelling, setCancelling] = useState<Set<string>>(new Set());
  const lastProgress = useRef<Record<string, { at: number; progress: number }>>({});
  const live = useRef(true);
  const chosen = useRef(onChosen);
  chosen.current = onChosen;
  const selected = useRef(transcriptModelConfig);
  selected.current = transcriptModelConfig;

  const setOverride = (name: string, status: RowStatus | null) =>
    setOverrides((o) => {
      const next = { ...o };
      if (status) next[name] = status;
      else delete next[name];
      return next;
    });
  const setCancellingOf = (name: string, on: boolean) =>
    setCancelling((s) => {
      const next = new Set(s);
      if (on) next.add(name);
      else next.delete(name);
      return next;
    });

  const readList = useCallback(async (): Promise<SpeechModel[] | null> => {
    try {
      const list = await invoke<SpeechModel[]>(kind.commands.list);
      const valid = Array.isArray(list) ? list.filter((m) => typeof m?.name === "string") : [];
      if (live.current) {
        setModels(valid);
        setLoadError(null);
      }
      return valid;
    } catch (e) {
      const text = errorText(e) || String(e);
      if (live.current) setLoadError(text);
      toast.error("Failed to load transcription models", { description: text, duration: 5000 });
      return null;
    }
  }, [kind]);

  const title = kind.toastName;

  const select = useCallback(
    async (name: string) => {
      setTranscriptModelConfig({ provider: kind.provider, model: name, apiKey: null });
      await invoke("api_save_transcript_config", { provider: kind.provider, model: name, apiKey: null });
    },
    [kind, setTranscriptModelConfig],
  );

  const completed = useCallback(
    (name: string) => {
      setOverride(name, { kind: "available" });
      setCancellingOf(name, false);
      dropDownloading(name);
      toast.success(`${title(name)} ready`, { description: "Model downloaded and ready to use", duration: 4000 });
      select(name).catch((e) => console.error("[DownloadedModels] Failed to save the transcript setting:", e));
    },
    [select, title],
  );

  const download = useCallback(
    (name: string) => {
      if (readDownloading().includes(name)) return;
      addDownloading(name);
      setOverride(name, { kind: "downloading", progress: 0 });
      toast.info(`Downloading ${title(name)}...`, { description: "This may take a few minutes", duration: 5000 });
      invoke(kind.commands.download, { modelName: name }).catch((e) => {
        dropDownloading(name);
        setOverride(name, { kind: "error", error: errorText(e) || String(e) });
      });
    },
    [kind, title],
  );

  useEffect(() => {
    live.current = true;
    const stops: (() => void)[] = [];
    const reconcile = (list: SpeechModel[]) => {
      // A download this page started shows as such until its model says otherwise. Both lists
      // share the stored names, so each reconciles only the names of its own models.
      for (const name of readDownloading()) {
        const model = list.find((m) => m.name === name);
        if (!model) continue;
        const status = speechRowStatus(model.status).kind;
        if (status === "missing" || status === "corrupted" || status === "available") dropDownloading(name);
        else setOverride(name, { kind: "downloading", progress: 0 });
      }
    };
    const onProgress = (p: { modelName?: unknown; progress?: unknown; status?: unknown }) => {
      const name = p?.modelName;
      if (typeof name !== "string") return;
      if (p.status === "cancelled") {
        setCancellingOf(name, false);
        dropDownloading(name);
        setOverride(name, { kind: "missing" });
        toast.info(`${title(name)} download cancelled`, { duration: 3000 });
        return;
      }
      if (p.status === "completed") return completed(name);
      const progress = typeof p.progress === "number" ? p.progress : 0;
      const now = Date.now();
      if (!progressUpdates(lastProgress.current[name], now, progress)) return;
      lastProgress.current[name] = { at: now, progress };
      setOverride(name, { kind: "downloading", progress });
    };
    const onComplete = (p: { modelName?: unknown }) => typeof p?.modelName === "string" && completed(p.modelName);
    const onError = (p: { modelName?: unknown; error?: unknown }) => {
      const name = p?.modelName;
      if (typeof name !== "string") return;
      const error = typeof p.error === "string" ? p.error : "";
      setCancellingOf(name, false);
      setOverride(name, { kind: "error", error: error || undefined });
      dropDownloading(name);
      toast.error(`Failed to download ${title(name)}`, { description: error, duration: 6000, action: { label: "Retry", onClick: () => download(name) } });
    };
    const register = () =>
      Promise.all([
        listen<{ modelName?: unknown; progress?: unknown; status?: unknown }>(kind.events.progress, (e) => onProgress(e.payload)),
        listen<{ modelName?: unknown }>(kind.events.complete, (e) => onComplete(e.payload)),
        listen<{ modelName?: unknown; error?: unknown }>(kind.events.error, (e) => onError(e.payload)),
      ]).then((fns) => (live.current ? stops.push(...fns) : fns.forEach((f) => f())));
    const load = async () => {
      await invoke(kind.commands.init).catch(() => undefined);
      const list = await readList();
      if (list && live.current) reconcile(list);
    };
    void (async () => {
      if (kind.eventsFirst) {
        try {
          await register();
        } catch (e) {
          if (live.current) setLoadError(errorText(e) || String(e));
          return;
        }
        await load();
      } else {
        await load();
        await register().catch((e) => console.error("[DownloadedModels] Failed to listen for downloads:", e));
      }
    })();
    return () => {
      live.current = false;
      stops.forEach((f) => f());
    };
  }, [kind, readList, completed, download, title]);

  // A list read replaces what this page knew, except Parakeet's event statuses, which are newer.
  const statusOf = (name: string): RowStatus => {
    const override = overrides[name];
    const listed = models?.find((m) => m.name === name);
    const fromList = listed ? speechRowStatus(listed.status) : { kind: "missing" as const };
    if (!override) return fromList;
    if (kind.eventsFirst || override.kind === "downloading" || override.kind === "error") return override;
    return fromList.kind === "missing" ? override : fromList;
  };

  const use = (name: string) => {
    select(name).then(
      () => {
        toast.success(`Switched to ${title(name)}`, { duration: 3000 });
        chosen.current?.();
      },
      (e) => console.error("[DownloadedModels] Failed to save the transcript setting:", e),
    );
  };

  const remove = (name: string) => {
    invoke(kind.commands.remove, { modelName: name }).then(
      async () => {
        setOverride(name, null);
        await readList();
        toast.success(`${title(name)} deleted`, { description: "Model removed to free up space", duration: 3000 });
        const current = selected.current;
        if (current.provider === kind.provider && current.model === name) setTranscriptModelConfig({ ...current, model: "" });
      },
      (e) => toast.error(`Failed to delete ${title(name)}`, { description: errorText(e) || String(e), duration: 4000 }),
    );
  };

  const cancel = (name: string) => {
    setCancellingOf(name, true);
    invoke<unknown>(kind.commands.cancel, { modelName: name }).then(
      async (answer) => {
        if (answer === "pending") {
          toast.info(`Cancelling ${title(name)}...`, {
            description: "The download is still shutting down. Retry will be available when cleanup completes.",
            duration: 4000,
          });
        }
        if (kind.eventsFirst) return;
        // Poll until the back end no longer reports the download; the download may also have won.
        for (;;) {
          const list = await readList();
          if (!live.current) return;
          const model = list?.find((m) => m.name === name);
          const status = model ? speechRowStatus(model.status) : null;
          if (list && status?.kind !== "downloading") {
            setCancellingOf(name, false);
            setOverride(name, null);
            dropDownloading(name);
            toast.info(status?.kind === "available" ? `${title(name)} download completed before cancellation` : `${title(name)} download cancelled`, { duration: 3000 });
            return;
          }
          await new Promise((r) => setTimeout(r, CANCEL_POLL_MS));
        }
      },
      (e) => {
        setCancellingOf(name, false);
        toast.error("Failed to cancel download", { description: errorText(e) || String(e), duration: 4000 });
      },
    );
  };

  return { models, loadError, statusOf, cancelling, download, use, remove, cancel };
}
