// Looks for a newer version two seconds after the pages load, tells the user with a toast when one
// exists, and owns the dialog that downloads and installs it. After the install the application
// restarts, but never in the middle of a recording: the restart waits until the recording has
// stopped and been saved.
import * as Dialog from "@radix-ui/react-dialog";
import * as ProgressBar from "@radix-ui/react-progress";
import { AlertCircle, Download, Loader2 } from "lucide-react";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { errorText } from "../lib/errorText";
import { useRecordingState } from "../recording/state/RecordingStateProvider";
import { isBusy } from "../recording/state/types";
import { useWindowEvent } from "../shell/useWindowEvent";
import { formatBytes, updateService, updaterPlugin, type DownloadEvent, type Update, type UpdateInfo } from "./updateService";

export const FIRST_CHECK_DELAY_MS = 2000;

export interface UpdateContextValue {
  updateInfo: UpdateInfo | null;
  openDialog(): void;
}

const UpdateContext = createContext<UpdateContextValue | null>(null);

export function useUpdates(): UpdateContextValue {
  const value = useContext(UpdateContext);
  if (!value) throw new Error("useUpdates must be used within UpdateProvider");
  return value;
}

/** Resolves once no recording runs or is being stopped and saved. */
function useRecordingSettled(): () => Promise<void> {
  const recording = useRecordingState();
  const settled = !recording.isRecording && !isBusy(recording.status);
  const waiters = useRef<(() => void)[]>([]);
  const settledRef = useRef(settled);
  settledRef.current = settled;
  useEffect(() => {
    if (!settled) return;
    const ready = waiters.current.splice(0);
    ready.forEach((resolve) => resolve());
  }, [settled]);
  return useCallback(
    () => (settledRef.current ? Promise.resolve() : new Promise<void>((resolve) => waiters.current.push(resolve))),
    [],
  );
}

export function UpdateProvider({ children }: { children: ReactNode }) {
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const recordingSettled = useRecordingSettled();

  const check = useCallback(async (force: boolean) => {
    try {
      const info = await updateService.checkForUpdates(force);
      setUpdateInfo(info);
      if (!info.available) return;
      toast.info("Update Available", {
        id: "update-available",
        icon: <Download size={16} />,
        description: `Version ${info.version} is now available`,
        action: { label: "View Details", onClick: () => setDialogOpen(true) },
        duration: 10_000,
        position: "bottom-center",
      });
    } catch (e) {
      console.error("[Updates] Update check failed:", e);
    }
  }, []);

  useEffect(() => {
    const timer = setTimeout(() => void check(false), FIRST_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [check]);

  // The tray's "Check for Updates" asks the feed again, whenever the last check was.
  useWindowEvent("check-updates-from-tray", () => void check(true));

  const value = useMemo(() => ({ updateInfo, openDialog: () => setDialogOpen(true) }), [updateInfo]);
  return (
    <UpdateContext.Provider value={value}>
      {children}
      {updateInfo?.available && dialogOpen && (
        <UpdateDialog info={updateInfo} onClose={() => setDialogOpen(false)} beforeRestart={recordingSettled} />
      )}
    </UpdateContext.Provider>
  );
}

interface Progress {
  downloaded: number;
  total: number;
  percentage: number;
}

export interface UpdateDialogProps {
  info: UpdateInfo;
  onClose(): void;
  /** Resolves when the application may restart. */
  beforeRestart(): Promise<void>;
}

function releaseDate(text: string): string {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleDateString();
}

export function UpdateDialog({ info, onClose, beforeRestart }: UpdateDialogProps) {
  const [update, setUpdate] = useState<Update | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let cancelled = false;
    void (async () => {
      try {
        const found = await updaterPlugin.check();
        if (cancelled) return;
        setUpdate(found);
        if (!found) setError("Update no longer available");
      } catch (e) {
        if (!cancelled) setError(`Failed to prepare update: ${errorText(e) || "Unknown error"}`);
      }
    })();
    return () => {
      cancelled = true;
    };
  }, []);

  const install = async () => {
    try {
      let target = update;
      if (!target) {
        try {
          target = await updaterPlugin.check();
        } catch (e) {
          setError(`Failed to get update: ${errorText(e) || "Unknown error"}`);
          return;
        }
        if (!target) {
          setError("Update not available");
          return;
        }
        setUpdate(target);
      }
      setError(null);
      setDownloading(true);
      let downloaded = 0;
      let total = 0;
      setProgress({ downloaded: 0, total: 0, percentage: 0 });
      await updaterPlugin.downloadAndInstall((e: DownloadEvent) => {
        if (e.event === "Started") total = e.data?.contentLength ?? 0;
        else if (e.event === "Progress") downloaded += e.data.chunkLength;
        const percentage = e.event === "Finished" ? 100 : total > 0 ? Math.round((downloaded / total) * 100) : 0;
        setProgress({ downloaded, total, percentage });
      });
      toast.success("Update installed successfully. The app will restart...");
      onClose();
      await beforeRestart();
      await updaterPlugin.restart();
    } catch (e) {
      console.error("Update failed:", e);
      const message = errorText(e);
      setError(message || "Failed to download or install update");
      setDownloading(false);
      toast.error(`Update failed: ${message || "Unknown error"}`);
    }
  };

  const refuseWhileDownloading = (e: Event) => {
    if (downloading) e.preventDefault();
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && !downloading && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="sheet-overlay" />
        <Dialog.Content
          className="sheet-content update-dialog"
          onEscapeKeyDown={refuseWhileDownloading}
          onPointerDownOutside={refuseWhileDownloading}
          onInteractOutside={refuseWhileDownloading}
        >
          <Dialog.Title>
            {downloading ? (
              <>
                <Loader2 className="spin" size={18} /> Downloading Update
              </>
            ) : error ? (
              <>
                <AlertCircle size={18} /> Update Error
              </>
            ) : (
              "Update Available"
            )}
          </Dialog.Title>
          <Dialog.Description>
            {downloading
              ? "Downloading the latest version..."
              : error
                ? "An error occurred while updating"
                : `A new version (${info.version}) is available`}
          </Dialog.Description>
          <div className="sheet-body">
            {!downloading && (
              <dl className="update-versions">
                <dt>Current Version:</dt>
                <dd>{info.currentVersion}</dd>
                <dt>New Version:</dt>
                <dd>{info.version}</dd>
                {info.date && (
                  <>
                    <dt>Release Date:</dt>
                    <dd>{releaseDate(info.date)}</dd>
                  </>
                )}
              </dl>
            )}
            {!downloading && info.body && (
              <div className="update-notes" style={{ maxHeight: 160, overflowY: "auto", whiteSpace: "pre-wrap" }}>
                {info.body}
              </div>
            )}
            {progress && downloading && (
              <div className="update-progress">
                <ProgressBar.Root className="progress" value={Math.min(progress.percentage, 100)}>
                  <ProgressBar.Indicator className="progress-indicator" style={{ width: `${Math.min(progress.percentage, 100)}%` }} />
                </ProgressBar.Root>
                <p>{progress.percentage}% complete</p>
                {progress.total > 0 && (
                  <p>
                    {formatBytes(progress.downloaded)} / {formatBytes(progress.total)}
                  </p>
                )}
                <p>The app will restart automatically after installation</p>
              </div>
            )}
            {error && <p className="update-error">{error}</p>}
          </div>
          <footer className="sheet-footer">
            {error ? (
              <button type="button" onClick={onClose}>
                Close
              </button>
            ) : (
              !downloading && (
                <>
                  <button type="button" onClick={onClose}>
                    Later
                  </button>
                  <button type="button" onClick={() => void install()}>
                    Download & Install
                  </button>
                </>
              )
            )}
          </footer>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
