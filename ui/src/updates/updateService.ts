// The pages' side of the updater: asks the shell's updater plugin for a newer version at most once
// a day per page, and drives its download-and-install with the progress the plugin sends.
import { invoke, listen } from "../lib/ipc";

export const CHECK_INTERVAL_MS = 86_400_000;
/** The event the updater plugin sends the download's progress on. */
export const PROGRESS_EVENT = "updater-download-progress";

export interface UpdateInfo {
  available: boolean;
  currentVersion: string;
  version?: string;
  date?: string;
  body?: string;
}

/** A newer version as the updater plugin announces it. */
export interface Update {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

export type DownloadEvent =
  | { event: "Started"; data?: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

/** The shell's updater, app and process plugins, by role. */
export const updaterPlugin = {
  check: () => invoke<Update | null>("plugin:updater|check"),
  /** Downloads and installs the update last announced; resolves once it is installed. */
  async downloadAndInstall(onEvent: (e: DownloadEvent) => void): Promise<void> {
    const stop = await listen<DownloadEvent>(PROGRESS_EVENT, (e) => onEvent(e.payload));
    try {
      await invoke<null>("plugin:updater|download_and_install");
    } finally {
      stop();
    }
  },
  version: () => invoke<string>("plugin:app|version"),
  restart: () => invoke<null>("plugin:process|restart"),
};

export class UpdateService {
  updateCheckInProgress = false;
  lastCheckTime: number | null = null;
  now: () => number = () => Date.now();

  async getCurrentVersion(): Promise<string> {
    return updaterPlugin.version();
  }

  wasCheckedRecently(): boolean {
    return this.lastCheckTime !== null && this.now() - this.lastCheckTime < CHECK_INTERVAL_MS;
  }

  async checkForUpdates(force = false): Promise<UpdateInfo> {
    if (this.updateCheckInProgress) throw new Error("Update check already in progress");
    if (!force && this.wasCheckedRecently()) {
      return { available: false, currentVersion: await this.getCurrentVersion() };
    }
    this.updateCheckInProgress = true;
    this.lastCheckTime = this.now();
    try {
      const currentVersion = await this.getCurrentVersion();
      const update = await updaterPlugin.check();
      if (!update) return { available: false, currentVersion };
      return {
        available: true,
        currentVersion,
        version: update.version,
        date: update.date ?? undefined,
        body: update.body ?? undefined,
      };
    } catch (e) {
      console.error("Failed to check for updates:", e);
      throw e;
    } finally {
      this.updateCheckInProgress = false;
    }
  }
}

/** The page's one update service. */
export const updateService = new UpdateService();

const UNITS = ["Bytes", "KB", "MB", "GB"];

/** "0 Bytes", "1.5 KB", "2 MB": base 1024, at most two decimals. */
export function formatBytes(bytes: number): string {
  if (bytes === 0) return "0 Bytes";
  const exponent = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const value = Math.round((bytes / 1024 ** exponent) * 100) / 100;
  return `${value} ${UNITS[exponent]}`;
}
