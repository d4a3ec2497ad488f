// The one running import: validating a file, starting it in the back end, following its
// progress, and finishing it (the meetings list, the pinned summary language and, when automatic
// write-ups are on, the outcome). One import runs at a time.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { Analytics } from "../analytics/Analytics";
import { useConfig } from "../config/ConfigProvider";
import { errorText } from "../lib/errorText";
import { invoke, listen } from "../lib/ipc";
import { useSidebar } from "../recording/state/SidebarProvider";
import { summaryLanguageStore } from "../recording/transcript/summaryLanguageStore";
import { jobPercent, stageText, type FileInfo, type ImportRequest } from "./importFormats";
import { sessionService } from "../sessions/sessionService";

export type ImportStatus = "idle" | "validating" | "processing" | "complete" | "error";

export interface ImportProgress {
  stage?: string;
  progress_percentage?: number;
}

interface CompletePayload {
  meeting_id: string;
  title?: string;
  duration_seconds?: number;
  segments_count?: number;
}

export interface ImportJobValue {
  status: ImportStatus;
  fileInfo: FileInfo | null;
  progress: ImportProgress | null;
  error: string | null;
  isProcessing: boolean;
  isBusy: boolean;
  /** The chosen file's information; null when the user cancelled, undefined when validation failed. */
  selectFile(): Promise<FileInfo | null | undefined>;
  validateFile(path: string): Promise<FileInfo | null | undefined>;
  begin(request: ImportRequest): Promise<void>;
  cancelJob(): Promise<void>;
  reset(): void;
  clearDone(): void;
  job: { name: string; step: string; percent: number } | null;
  doneLine: string | null;
}

export const DONE_LINE_MS = 20_000;

const ImportJobContext = createContext<ImportJobValue | null>(null);

export function useImportJob(): ImportJobValue {
  const value = useContext(ImportJobContext);
  if (!value) throw new Error("useImportJob must be used within ImportJobProvider");
  return value;
}

export function ImportJobProvider({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<ImportStatus>("idle");
  const [fileInfo, setFileInfo] = useState<FileInfo | null>(null);
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [doneLine, setDoneLineState] = useState<string | null>(null);
  const name = useRef("");
  const cancelled = useRef(false);
  const doneTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const { refetchMeetings } = useSidebar();
  const { isAutoSummary } = useConfig();
  const latest = useRef({ refetchMeetings, isAutoSummary, fileInfo });
  latest.current = { refetchMeetings, isAutoSummary, fileInfo };

  const setDoneLine = useCallback((line: string | null) => {
    clearTimeout(doneTimer.current);
    setDoneLineState(line);
    if (line) doneTimer.current = setTimeout(() => setDoneLineState(null), DONE_LINE_MS);
  }, []);

  const validate = useCallback(async (run: () => Promise<FileInfo | null>) => {
    setStatus("validating");
    setError(null);
    try {
      const info = (await run()) ?? null;
      if (info) setFileInfo(info);
      setStatus("idle");
      return info;
    } catch (e) {
      setError(errorText(e) || "Failed to validate file");
      setStatus("error");
      return undefined;
    }
  }, []);

  // Usage reports; the properties are texts, empty when there is nothing to say.
  const reportStarted = (request: ImportRequest, info: FileInfo) =>
    void Analytics.track("import_audio_started", {
      file_size_bytes: String(info.size_bytes),
      duration_seconds: String(info.duration_seconds),
      language: request.language ?? "auto",
      model_provider: request.provider ?? "",
      model_name: request.model ?? "",
    });
  const reportFailed = (text: string) => void Analytics.trackError("import_audio_failed", text);

  const begin = useCallback(
    async (request: ImportRequest) => {
      name.current = request.title;
      cancelled.current = false;
      setDoneLine(null);
      setError(null);
      setProgress(null);
      setStatus("processing");
      if (latest.current.fileInfo) reportStarted(request, latest.current.fileInfo);
      try {
        await invoke("start_import_audio_command", { ...request });
      } catch (e) {
        const text = errorText(e) || "Failed to start import";
        setError(text);
        setStatus("error");
        reportFailed(text);
        toast.error("Import failed", { description: text });
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [setDoneLine],
  );

  const finish = useCallback(
    async (payload: CompletePayload) => {
      const title = name.current || payload.title || "";
      await latest.current.refetchMeetings().catch(() => {});
      if (!latest.current.isAutoSummary || (await sessionService.writeUpOff())) return setDoneLine(`${title} is imported.`);
      try {
        await sessionService.writeOutcome(payload.meeting_id);
        setDoneLine(`${title} is written up.`);
      } catch (e) {
        toast.error("The outcome could not be written", { description: errorText(e) });
        setDoneLine(`${title} is imported.`);
      }
      await latest.current.refetchMeetings().catch(() => {});
    },
    [setDoneLine],
  );

  useEffect(() => {
    let gone = false;
    const stops: (() => void)[] = [];
    const on = <T,>(event: string, handler: (p: T) => void) =>
      listen<T>(event, (e) => !cancelled.current && handler(e.payload)).then(
        (stop) => (gone ? stop() : stops.push(stop)),
        (e) => console.error(`[Import] could not listen to "${event}":`, e),
      );
    void on<ImportProgress>("import-progress", (p) => {
      setProgress(p);
      setStatus("processing");
    });
    void on<CompletePayload>("import-complete", (p) => {
      void Analytics.track("import_audio_completed", {
        success: "true",
        duration_seconds: String(p.duration_seconds ?? 0),
        segments_count: String(p.segments_count ?? 0),
      });
      setStatus("complete");
      setProgress(null);
      void summaryLanguageStore
        .applyPinnedDefault(p.meeting_id)
        .catch(() =>
          toast.warning("Could not apply default summary language", {
            description: "The imported meeting was saved, but the default summary language was not applied.",
          }),
        )
        .finally(() => void finish(p));
    });
    void on<{ error: string }>("import-error", (p) => {
      const text = String(p?.error ?? "");
      reportFailed(text);
      setError(text);
      setStatus("error");
      toast.error("Import failed", { description: text });
    });
    return () => {
      gone = true;
      stops.splice(0).forEach((stop) => stop());
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [finish]);

  useEffect(() => () => clearTimeout(doneTimer.current), []);

  const cancelJob = useCallback(async () => {
    cancelled.current = true;
    try {
      await invoke("cancel_import_command");
    } catch (e) {
      console.error("Failed to cancel import:", e);
    }
    setStatus("idle");
    setProgress(null);
    toast.info("Import cancelled");
  }, []);

  const value = useMemo<ImportJobValue>(() => {
    const isProcessing = status === "processing";
    return {
      status,
      fileInfo,
      progress,
      error,
      isProcessing,
      isBusy: isProcessing || status === "validating",
      selectFile: () => validate(() => invoke<FileInfo | null>("select_and_validate_audio_command")),
      validateFile: (path) => validate(() => invoke<FileInfo>("validate_audio_file_command", { path })),
      begin,
      cancelJob,
      reset: () => {
        setStatus("idle");
        setFileInfo(null);
        setProgress(null);
        setError(null);
      },
      clearDone: () => setDoneLine(null),
      job: isProcessing ? { name: name.current, step: stageText(progress?.stage), percent: jobPercent(progress?.progress_percentage) } : null,
      doneLine,
    };
  }, [status, fileInfo, progress, error, doneLine, validate, begin, cancelJob, setDoneLine]);

  return <ImportJobContext.Provider value={value}>{children}</ImportJobContext.Provider>;
}
