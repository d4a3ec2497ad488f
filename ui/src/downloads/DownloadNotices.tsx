// One toast per downloading model, with live progress for the Parakeet speech model and the
// on-device language models. The user may hide a running download's toast; it comes back when
// that download ends, so an end is never missed.
import * as ProgressBar from "@radix-ui/react-progress";
import { Check, Download, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { useIpcEvent } from "../home/useIpcEvent";
import {
  REMOVE_AFTER_MS,
  TOAST_DURATION_MS,
  languageModelEntry,
  parakeetCompleteEntry,
  parakeetErrorEntry,
  parakeetProgressEntry,
  type DownloadEntry,
  type LanguageModelProgress,
  type ParakeetProgress,
} from "./downloadEntries";

export const toastId = (modelName: string) => `download-${modelName}`;

export function DownloadToast({ entry, onHide }: { entry: DownloadEntry; onHide(): void }) {
  const ended = entry.status !== "downloading";
  const icon =
    entry.status === "completed" ? <Check size={16} aria-hidden="true" /> : ended ? <X size={16} aria-hidden="true" /> : <Download size={16} aria-hidden="true" />;
  return (
    // The toast area draws the frame around custom content: a second frame inside it would nest.
    <div className="download-toast" data-status={entry.status}>
      <div className="toast-title">
        {icon} <span>{entry.displayName}</span>
      </div>
      {entry.status === "error" && <p className="toast-description">{entry.error || "Download failed"}</p>}
      {entry.status === "completed" && <p className="toast-description">Download complete</p>}
      {entry.status === "cancelled" && <p className="toast-description">Download cancelled</p>}
      {!ended && (
        <>
          <ProgressBar.Root className="progress" value={entry.progress} aria-label={entry.displayName}>
            <ProgressBar.Indicator className="progress-fill" style={{ width: `${Math.max(0, Math.min(100, entry.progress))}%` }} />
          </ProgressBar.Root>
          <p className="toast-description mono">
            <span>
              {entry.downloadedMb.toFixed(1)} / {entry.totalMb.toFixed(1)} {entry.unitLabel}
            </span>
            {entry.speedMbps > 0 && (
              <span>
                {" "}
                {entry.speedMbps.toFixed(1)} {entry.unitLabel}/s
              </span>
            )}
            <span> {Math.round(entry.progress)}%</span>
          </p>
          <button type="button" className="toast-cancel" onClick={onHide}>
            Hide this download
          </button>
        </>
      )}
    </div>
  );
}

export function DownloadNotices() {
  const [entries, setEntries] = useState<Map<string, DownloadEntry>>(() => new Map());
  const hidden = useRef(new Set<string>());
  const removals = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  // The entry each toast last showed: only a changed entry refreshes its toast, so an ended
  // toast that timed out is not brought back by another model's progress.
  const shown = useRef(new Map<string, DownloadEntry>());

  const put = (entry: DownloadEntry) => {
    const timers = removals.current;
    clearTimeout(timers.get(entry.modelName));
    timers.delete(entry.modelName);
    if (entry.status !== "downloading") {
      timers.set(
        entry.modelName,
        setTimeout(() => {
          timers.delete(entry.modelName);
          setEntries((m) => {
            const next = new Map(m);
            next.delete(entry.modelName);
            return next;
          });
        }, REMOVE_AFTER_MS[entry.status]),
      );
    }
    setEntries((m) => new Map(m).set(entry.modelName, entry));
  };

  useIpcEvent<ParakeetProgress>("parakeet-model-download-progress", (p) => put(parakeetProgressEntry(p)));
  useIpcEvent<{ modelName: string }>("parakeet-model-download-complete", (p) => put(parakeetCompleteEntry(p.modelName)));
  useIpcEvent<{ modelName: string; error: string }>("parakeet-model-download-error", (p) => put(parakeetErrorEntry(p.modelName, String(p.error ?? ""))));
  useIpcEvent<LanguageModelProgress>("builtin-ai-download-progress", (p) => put(languageModelEntry(p)));

  useEffect(() => {
    for (const [name, entry] of shown.current) if (entries.get(name) !== entry) shown.current.delete(name);
    for (const entry of entries.values()) {
      if (shown.current.get(entry.modelName) === entry) continue;
      shown.current.set(entry.modelName, entry);
      const id = toastId(entry.modelName);
      if (hidden.current.has(entry.modelName)) {
        if (entry.status === "downloading") continue;
        hidden.current.delete(entry.modelName);
      }
      const hide = () => {
        hidden.current.add(entry.modelName);
        toast.dismiss(id);
      };
      toast.custom(() => <DownloadToast entry={entry} onHide={hide} />, {
        id,
        position: "top-right",
        duration: entry.status === "downloading" ? Infinity : TOAST_DURATION_MS[entry.status],
      });
    }
  }, [entries]);

  useEffect(() => {
    const timers = removals.current;
    return () => timers.forEach((t) => clearTimeout(t));
  }, []);

  return null;
}
