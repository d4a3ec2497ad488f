// Starting a recording from the home page: the readiness check per transcription provider, the
// title, the start itself and what a failure means for the page. Everything the page touches comes
// in through `StartDeps`, so the whole flow runs in tests without a page.
import { format } from "date-fns";
import { REMOTE_TRANSCRIPTION_PROVIDERS } from "../config/configService";
import { describeError } from "../lib/errorText";
import { recordingTitleAndEvent, type CalendarTarget } from "./calendarTarget";

export { calendarEventOf, type CalendarTarget } from "./calendarTarget";

export const CONFIG_UNREADABLE_TITLE = "The transcription settings could not be read";

export type StartOutcome = { status: "recording" } | { status: "error"; message: string; alert?: string };


/** The status after a start failed with `error`. */
export function startFailure(error: unknown): StartOutcome {
  const text = describeError(error);
  // A recording is already live: show it, and leave it untouched.
  if (text.includes("already in progress")) return { status: "recording" };
  if (text.includes("TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED")) {
    return {
      status: "error",
      message: "Speech recognition could not initialize. Restart Brisel. If the problem continues, repair or reinstall the app.",
    };
  }
  return { status: "error", message: text, alert: `Failed to start recording.\n\n${text}` };
}

export interface TranscriptionError {
  phase?: string;
  error?: string;
  userMessage?: string;
  actionable?: boolean;
}

/**
 * Whether a "transcription-error" ends the running recording. An error while recording stops it
 * through the normal stop (`stop_recording`, then the stop handler), so the back end never keeps
 * recording behind an idle page and the lines that arrived are saved.
 */
export function stopsRecording(error: TranscriptionError | null | undefined, live: boolean): boolean {
  return live && error?.phase === "active";
}

// ---- Readiness --------------------------------------------------------------------------------

export interface TranscriptionConfig {
  provider: string;
  model: string;
  apiKey: string | null;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** Whether the configured provider can transcribe now. Any failure counts as "not ready". */
export async function checkTranscriptionReady(invoke: Invoke, config: TranscriptionConfig): Promise<boolean> {
  try {
    switch (config.provider) {
      case "tolmar": {
        const status = await invoke<{ installed?: unknown } | null>("tolmar_status");
        return status?.installed === true;
      }
      case "localWhisper":
        await invoke("whisper_init");
        return (await invoke<unknown>("whisper_has_available_models")) === true;
      case "parakeet":
        await invoke("parakeet_init");
        return (await invoke<unknown>("parakeet_has_available_models")) === true;
      default:
        return typeof config.apiKey === "string" && config.apiKey.trim() !== "";
    }
  } catch (e) {
    console.error("[Home] transcription readiness check failed:", e);
    return false;
  }
}

/** Whether a model status, as the model lists give it, says the model is downloading. */
export function isDownloadingStatus(status: unknown): boolean {
  if (status === "Downloading") return true;
  return typeof status === "object" && status !== null && "Downloading" in status;
}

/** The error toast's description when the provider is not ready (and nothing downloads). */
export function notReadyDescription(provider: string): string {
  if ((REMOTE_TRANSCRIPTION_PROVIDERS as readonly string[]).includes(provider)) {
    return "Please add an API key for your transcription provider before recording.";
  }
  if (provider === "tolmar") {
    return "The Danish model files are missing from this device. Pick Standard or Large in Settings > Models.";
  }
  return "Please download a transcription model before recording.";
}

/** Whether a model of the provider's list downloads now (only the local engines have lists). */
async function modelDownloading(invoke: Invoke, provider: string): Promise<boolean> {
  const cmd = provider === "localWhisper" ? "whisper_get_available_models" : provider === "parakeet" ? "parakeet_get_available_models" : null;
  if (!cmd) return false;
  try {
    const models = await invoke<unknown>(cmd);
    return Array.isArray(models) && models.some((m) => isDownloadingStatus((m as { status?: unknown } | null)?.status));
  } catch (e) {
    console.error("[Home] model list failed:", e);
    return false;
  }
}

// ---- Title and calendar -----------------------------------------------------------------------

/** "Meeting - Mar 4, 09:05", or the calendar target's trimmed title. */
export function recordingTitle(target: CalendarTarget | null, now: Date): string {
  const title = target?.title?.trim();
  return title ? title : `Meeting - ${format(now, "MMM d, HH:mm")}`;
}

// ---- The start --------------------------------------------------------------------------------

export type StartSource = "sidebar_auto" | "sidebar_direct";
export type StartResult = "started" | "blocked_downloading" | "blocked_missing" | "error" | "busy";

/** The button a start's usage report names; none for a start that did not run. */
export function startReportButton(result: StartResult): string | null {
  switch (result) {
    case "started":
      return "start_recording";
    case "blocked_downloading":
      return "start_recording_blocked_downloading";
    case "blocked_missing":
      return "start_recording_blocked_missing";
    case "error":
      return "start_recording_error";
    default:
      return null;
  }
}

export interface TranscriptionConfigRead {
  config: TranscriptionConfig;
  /** Why the stored choice could not be read; null when `config` is the stored choice. */
  error: string | null;
}

export interface StartDeps {
  invoke: Invoke;
  config(): TranscriptionConfig;
  /** Why the stored transcription choice could not be read, or null. */
  configError?(): string | null;
  /** Reads the stored transcription choice again. */
  reloadConfig?(): Promise<TranscriptionConfigRead>;
  selectedDevices(): { micDevice: string | null; systemDevice: string | null };
  /** Takes (and so consumes) the pending calendar target. */
  takeCalendarTarget(): CalendarTarget | null;
  now(): Date;
  setStatus(status: "idle" | "starting" | "recording" | "error", message?: string): void;
  /** The recording service's start (which gives up after its own time limit). */
  start(mic: string | null, system: string | null, title: string): Promise<void>;
  /** Puts the title, calendar event and attendees into the recording extras. */
  setMeeting(title: string, calendar: { id: string; source: string } | null, attendees: string[]): void;
  /** After a successful start: the buffer's title, the flag, the cleared buffer, the sidebar mark. */
  started(title: string): void;
  toast: {
    info(title: string, description: string): void;
    error(title: string, description: string): void;
  };
  openModelDialog(message: string): void;
  alert(text: string): void;
  report?(result: StartResult, source: StartSource): void;
}

/** The start flow with its guard: a start while another runs does nothing. */
export class HomeStarter {
  private running = false;

  constructor(private readonly deps: StartDeps) {}

  get inProgress(): boolean {
    return this.running;
  }

  async start(source: StartSource): Promise<StartResult> {
    if (this.running) return "busy";
    this.running = true;
    try {
      const result = await this.run();
      // A start refused because one already runs shows that recording, yet counts as a failed start.
      this.deps.report?.(result === "already_running" ? "error" : result, source);
      return result === "already_running" ? "started" : result;
    } finally {
      this.running = false;
    }
  }

  /** The stored choice, read again when the last read failed; null (and said) when it cannot be read. */
  private async storedConfig(): Promise<TranscriptionConfig | null> {
    const d = this.deps;
    let read: TranscriptionConfigRead = { config: d.config(), error: d.configError?.() ?? null };
    if (read.error !== null && d.reloadConfig) read = await d.reloadConfig();
    if (read.error === null) return read.config;
    // Checking the initial engine instead would call a working setup "not ready" and offer to
    // replace the stored choice.
    d.toast.error(CONFIG_UNREADABLE_TITLE, read.error);
    d.setStatus("idle");
    return null;
  }

  private async run(): Promise<StartResult | "already_running"> {
    const d = this.deps;
    const config = await this.storedConfig();
    if (!config) return "error";
    if (!(await checkTranscriptionReady(d.invoke, config))) {
      if (await modelDownloading(d.invoke, config.provider)) {
        d.toast.info("Model download in progress", "Please wait for the transcription model to finish downloading before recording.");
        d.setStatus("idle");
        return "blocked_downloading";
      }
      const description = notReadyDescription(config.provider);
      d.toast.error("Transcription model not ready", description);
      d.openModelDialog(description);
      d.setStatus("idle");
      return "blocked_missing";
    }

    const { title, calendarEvent: calendar, attendees } = recordingTitleAndEvent(d.takeCalendarTarget(), recordingTitle(null, d.now()));
    d.setMeeting(title, calendar, attendees);

    d.setStatus("starting", "Initializing recording...");
    const devices = d.selectedDevices();
    try {
      await d.start(devices.micDevice, devices.systemDevice, title);
    } catch (e) {
      const outcome = startFailure(e);
      if (outcome.status === "recording") {
        console.info("[Home] a recording is already running; showing it");
        d.setStatus("recording");
        return "already_running";
      }
      console.error("[Home] recording start failed:", e);
      d.setStatus("error", outcome.message);
      if (outcome.alert) d.alert(outcome.alert);
      return "error";
    }
    if (calendar) {
      try {
        await d.invoke("recording_set_calendar_event", { id: calendar.id, source: calendar.source, attendees });
      } catch (e) {
        console.error("[Home] linking the calendar event failed:", e);
      }
    }
    d.started(title);
    return "started";
  }
}
