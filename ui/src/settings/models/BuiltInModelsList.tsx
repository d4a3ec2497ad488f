// The built-in models: downloaded once, then run inside Brisel. The recommended one is listed first.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { errorText } from "../../lib/errorText";
import { invoke, listen } from "../../lib/ipc";
import { SettingsRow } from "../kit";
import { ModelRow } from "./ModelRow";
import { builtinDetail, builtinProgressNote, mibSizeText, type RowAction } from "./modelRows";
import { builtinRowStatus, type RowStatus } from "./modelTiers";

export interface BuiltinModel {
  name: string;
  display_name?: string;
  status: unknown;
  size_mb?: number;
  context_size?: number;
  description?: string;
}

interface Progress {
  progress: number;
  downloadedMb?: number;
  totalMb?: number;
  speedMbps?: number;
}

export interface BuiltInModelsListProps {
  /** The edited configuration's model. */
  selected: string;
  /** Use: the model becomes the edited configuration's (saved with Save). */
  onUse(model: string): void;
}

export function BuiltInModelsList({ selected, onUse }: BuiltInModelsListProps) {
  const [models, setModels] = useState<BuiltinModel[] | null>(null);
  const [recommended, setRecommended] = useState("");
  const [loading, setLoading] = useState(true);
  const [downloading, setDownloading] = useState<Record<string, Progress>>({});
  const [failed, setFailed] = useState<Set<string>>(new Set());
  const live = useRef(true);
  const selectedRef = useRef(selected);
  selectedRef.current = selected;
  const onUseRef = useRef(onUse);
  onUseRef.current = onUse;

  const end = (name: string) =>
    setDownloading((d) => {
      const next = { ...d };
      delete next[name];
      return next;
    });
  const markFailed = (name: string, on: boolean) =>
    setFailed((s) => {
      const next = new Set(s);
      if (on) next.add(name);
      else next.delete(name);
      return next;
    });

  const reload = useCallback(async () => {
    setLoading(true);
    try {
      const list = await invoke<BuiltinModel[]>("builtin_ai_list_models");
      if (!live.current) return;
      const valid = Array.isArray(list) ? list.filter((m) => typeof m?.name === "string") : [];
      setModels(valid);
      if (!selectedRef.current) {
        const first = valid.find((m) => builtinRowStatus(m.status).kind === "available");
        if (first) onUseRef.current(first.name);
      }
    } catch (e) {
      console.error("[BuiltInModels] Failed to load models:", e);
      toast.error("Failed to load models");
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    invoke<string>("builtin_ai_get_recommended_model").then(
      (r) => live.current && typeof r === "string" && setRecommended(r),
      () => {},
    );
    void reload();
    let stop: (() => void) | undefined;
    listen<{ model?: string; progress?: number; downloaded_mb?: number; total_mb?: number; speed_mbps?: number; status?: string }>(
      "builtin-ai-download-progress",
      ({ payload: p }) => {
        if (!p || typeof p.model !== "string") return;
        const name = p.model;
        switch (p.status) {
          case "completed":
            end(name);
            void reload();
            toast.success(`Model ${name} downloaded successfully`);
            return;
          case "cancelled":
            end(name);
            void reload();
            return;
          case "error":
            end(name);
            markFailed(name, true);
            return;
          default:
            markFailed(name, false);
            setDownloading((d) => ({
              ...d,
              [name]: { progress: p.progress ?? 0, downloadedMb: p.downloaded_mb, totalMb: p.total_mb, speedMbps: p.speed_mbps },
            }));
        }
      },
    ).then(
      (f) => (live.current ? (stop = f) : f()),
      (e) => console.error("[BuiltInModels] Failed to listen for downloads:", e),
    );
    return () => {
      live.current = false;
      stop?.();
    };
  }, [reload]);

  const download = (name: string) => {
    markFailed(name, false);
    setDownloading((d) => ({ ...d, [name]: { progress: 0 } }));
    invoke("builtin_ai_download_model", { modelName: name }).catch((e) => {
      const text = errorText(e) || String(e);
      // A cancel ends the download's command with this mark; the cancel already said so.
      if (text.startsWith("CANCELLED:")) return;
      toast.error(`Failed to download ${name}`);
      end(name);
      void reload();
    });
  };

  const act = (name: string, action: RowAction) => {
    switch (action) {
      case "Use":
        return onUse(name);
      case "Cancel":
        return void invoke("builtin_ai_cancel_download", { modelName: name }).then(
          () => toast.info(`Download of ${name} cancelled`),
          (e) => console.error("[BuiltInModels] Failed to cancel:", e),
        );
      case "Remove":
        return void invoke("builtin_ai_delete_model", { modelName: name }).then(
          () => {
            toast.success(`Model ${name} deleted`);
            void reload();
          },
          () => toast.error(`Failed to delete ${name}`),
        );
      default:
        return download(name);
    }
  };

  const anyDownloading = Object.keys(downloading).length > 0;
  if (loading && !anyDownloading && !models) return <SettingsRow title="Loading models…" />;
  if (models && models.length === 0) return <SettingsRow title="No models found. Download a model to get started with Built-in AI." />;
  const ordered = [...(models ?? []).filter((m) => m.name === recommended), ...(models ?? []).filter((m) => m.name !== recommended)];
  return (
    <>
      {ordered.map((m) => {
        const p = downloading[m.name];
        const status: RowStatus = p ? { kind: "downloading", progress: p.progress } : failed.has(m.name) ? { kind: "error" } : builtinRowStatus(m.status);
        return (
          <ModelRow
            key={m.name}
            title={m.display_name || m.name}
            status={status}
            inUse={m.name === selected}
            recommended={m.name === recommended}
            sizeLabel={mibSizeText(m.size_mb ?? 0)}
            detail={builtinDetail(m)}
            note={p ? builtinProgressNote(p) : undefined}
            onAction={(a) => act(m.name, a)}
          />
        );
      })}
    </>
  );
}
