// Stopping a recording and saving it as a meeting. Only one stop runs at a time: a second press of
// Done (or a stop from elsewhere while one runs) joins the running one, so the back end sees one
// `stop_recording`.
import type { LiveLine } from "./transcriptBuffer";

export type StopStatus = "stopping" | "processing" | "saving" | "completed" | "idle";

/** Session keys filled from this take's "recording-stopped" event; kept until the meeting is saved. */
export const LAST_RECORDING_KEYS = [
  "last_recording_folder_path",
  "last_recording_meeting_name",
  "last_recording_platform",
  "last_recording_started_at",
  "last_recording_ended_at",
] as const;

export interface RecordingStopped {
  folder_path?: string | null;
  meeting_name?: string | null;
  platform?: string | null;
  started_at?: string | null;
  ended_at?: string | null;
}

export interface StopDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  session: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  /** Resolves with this take's "recording-stopped" payload (or null when none came in time). */
  stopped(): Promise<RecordingStopped | null>;
  /** Merges every pending line and answers the list. */
  flush(): readonly LiveLine[];
  title(): string;
  setStatus(status: StopStatus, message?: string): void;
  sleep(ms: number): Promise<void>;
  now(): number;
  /** Whether the page is visible (polling stops when it is not). */
  visible(): boolean;
}

interface TranscriptionStatus {
  is_processing: boolean;
  chunks_in_queue: number;
  last_activity_ms: number;
}

const POLL_MS = 500;
const POLL_LIMIT_MS = 20_000;
const LAST_EVENTS_MS = 4_000;
const FLUSH_MS = 500;

/** Whether live transcription has nothing more to deliver. */
export function transcriptionDone(s: TranscriptionStatus): boolean {
  return s.chunks_in_queue === 0 && (!s.is_processing || s.last_activity_ms > 8_000);
}

export class StopAndSave {
  private running: Promise<string | null> | undefined;

  constructor(private readonly deps: StopDeps) {}

  /** Stops the recording and saves it; answers the saved meeting's id, or null when nothing was saved. */
  stop(save = true): Promise<string | null> {
    this.running ??= this.run(save).finally(() => {
      this.running = undefined;
    });
    return this.running;
  }

  private async run(save: boolean): Promise<string | null> {
    const { invoke, session, setStatus } = this.deps;
    try {
      // An earlier take's values must never stand for this one: a discard would otherwise delete
      // the earlier take's unsaved folder.
      for (const key of LAST_RECORDING_KEYS) session.removeItem(key);
      setStatus("stopping");
      const stoppedEvent = this.deps.stopped();
      await invoke("stop_recording", { args: { save_path: "" } });
      const stopped = await stoppedEvent;
      if (stopped) {
        const values: Record<(typeof LAST_RECORDING_KEYS)[number], unknown> = {
          last_recording_folder_path: stopped.folder_path,
          last_recording_meeting_name: stopped.meeting_name,
          last_recording_platform: stopped.platform,
          last_recording_started_at: stopped.started_at,
          last_recording_ended_at: stopped.ended_at,
        };
        for (const key of LAST_RECORDING_KEYS) {
          const v = values[key];
          if (typeof v === "string" && v !== "") session.setItem(key, v);
        }
      }
      setStatus("processing", "Waiting for transcription...");
      await this.waitForTranscription();
      setStatus("processing", "Flushing transcript buffer...");
      const lines = [...this.deps.flush()];
      await this.deps.sleep(FLUSH_MS);
      const folder = session.getItem("last_recording_folder_path");
      if (!save || (!folder && lines.length === 0)) {
        setStatus("idle");
        return null;
      }
      setStatus("saving", "Saving meeting to database...");
      const answer = await invoke<{ meeting_id?: string } | null>("api_save_transcript", {
        meetingTitle: session.getItem("last_recording_meeting_name") || this.deps.title() || "New Meeting",
        transcripts: lines,
        folderPath: folder,
        platform: session.getItem("last_recording_platform"),
        startedAt: session.getItem("last_recording_started_at"),
        endedAt: session.getItem("last_recording_ended_at"),
        summaryLanguage: null,
      });
      if (!answer?.meeting_id) throw new Error("No meeting ID received from save operation");
      for (const key of LAST_RECORDING_KEYS) session.removeItem(key);
      session.removeItem("indexeddb_current_meeting_id");
      setStatus("completed");
      return answer.meeting_id;
    } catch (e) {
      console.error("[recording] the meeting was not saved, left for recovery:", e);
      setStatus("idle");
      return null;
    }
  }

  private async waitForTranscription(): Promise<void> {
    const { invoke, sleep, now, visible, setStatus } = this.deps;
    const end = now() + POLL_LIMIT_MS;
    while (visible()) {
      let status: TranscriptionStatus;
      try {
        status = await invoke<TranscriptionStatus>("get_transcription_status");
      } catch {
        break;
      }
      if (transcriptionDone(status)) break;
      if (status.chunks_in_queue > 0) setStatus("processing", `Processing ${status.chunks_in_queue} remaining chunks...`);
      if (now() >= end) {
        console.warn("[recording] transcription still busy after 20 s; saving what arrived");
        return;
      }
      await sleep(POLL_MS);
    }
    await sleep(LAST_EVENTS_MS);
  }
}
