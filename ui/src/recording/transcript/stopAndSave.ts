// Saving a stopped recording as a meeting. The stop control has already run `stop_recording`;
// this waits for the transcription to drain, saves the lines and the take's extras, and hands the
// meeting to the processing page. Only one runs at a time: a second call (Done pressed twice, or a
// stop finished from elsewhere while one runs) joins the running one and shares its result.
//
// What must stay true: a failed save leaves everything a later recovery needs (the unsaved
// recovery copy with its lines and folder); nothing here deletes it.
import { NO_EXTRAS, type RecordingExtras } from "../extras/extrasStore";
import { describeError } from "../../lib/errorText";
import { plainReason } from "../../home/processingText";
import { LAST_RECORDING_KEYS, RECOVERY_MEETING_KEY, audioSaveErrorKey } from "../state/sessionKeys";
import type { LiveLine } from "./transcriptBuffer";

export { LAST_RECORDING_KEYS };
export const CURRENT_MEETING_KEY = RECOVERY_MEETING_KEY;

export type StopStatus = "stopping" | "processing" | "saving" | "completed" | "idle";


export interface RecordingStopped {
  folder_path?: string | null;
  meeting_name?: string | null;
  platform?: string | null;
  started_at?: string | null;
  ended_at?: string | null;
  /** Why the recording's audio could not be finished; none when it was. */
  save_error?: string | null;
}

/**
 * Copies a "recording-stopped" payload into the session values a save reads. The payload stands for
 * its whole take: a value it lacks is cleared, so that no earlier take's value is taken for this one.
 */
export function copyStoppedPayload(
  payload: RecordingStopped | null | undefined,
  session: Pick<Storage, "setItem" | "removeItem">,
): void {
  if (!payload || typeof payload !== "object") return;
  for (const key of LAST_RECORDING_KEYS) session.removeItem(key);
  const values: Record<(typeof LAST_RECORDING_KEYS)[number], unknown> = {
    last_recording_folder_path: payload.folder_path,
    last_recording_meeting_name: payload.meeting_name,
    last_recording_platform: payload.platform,
    last_recording_started_at: payload.started_at,
    last_recording_ended_at: payload.ended_at,
    last_recording_save_error: payload.save_error,
  };
  for (const key of LAST_RECORDING_KEYS) {
    const v = values[key];
    if (typeof v === "string" && v !== "") session.setItem(key, v);
  }
}

export interface StopDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  session: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  /** Resolves once a copy of this take's "recording-stopped" payload under way has been written. */
  stoppedCopied(): Promise<void>;
  /** Merges every pending line and answers the list. */
  flush(): readonly LiveLine[];
  title(): string;
  clearTranscripts(): void;
  markMeetingAsSaved(): Promise<void>;
  setStatus(status: StopStatus, message?: string): void;
  extras: {
    isHeldForConsent(): boolean;
    take(): RecordingExtras | null;
    reset(): void;
  };
  /** Drops a take whose audio was held for consent: nothing of it is kept. */
  abandonHeldTake(): Promise<void>;
  summary: {
    pinnedDefault(): string | null;
    detect(texts: readonly string[]): Promise<{ language: string | null }>;
    applyPinnedDefault(meetingId: string): Promise<string | null>;
    detectAndCache(meetingId: string, texts: readonly string[]): Promise<string | null>;
  };
  sidebar: {
    setMeetingActive(active: boolean): void;
    refetchMeetings(): Promise<void>;
    setCurrentMeeting(m: { id: string; title: string }): void;
  };
  /** Clears the page's own flag that the back end records. */
  clearRecordingFlag(): void;
  navigate(path: string): void;
  /**
   * Tells the user that the meeting could not be saved and is kept for the next start; `reason` in
   * plain words when known ("The disk is full").
   */
  tellNotSaved?(reason: string | null): void;
  /** The completed-meeting usage report of a saved meeting; it never fails the save. */
  reportMeetingCompleted?(meetingId: string, lines: readonly LiveLine[]): Promise<void>;
  sleep(ms: number): Promise<void>;
  now(): number;
  /** Whether the page is visible (polling stops when it is not). */
  visible(): boolean;
}

export interface TranscriptionStatus {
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

  /** Finishes a stop; answers the saved meeting's id, or null when nothing was saved. */
  stop(save = true): Promise<string | null> {
    this.running ??= this.run(save).finally(() => {
      this.running = undefined;
    });
    return this.running;
  }

  private async run(save: boolean): Promise<string | null> {
    const { setStatus, sidebar } = this.deps;
    try {
      await this.deps.stoppedCopied();
      if (this.deps.extras.isHeldForConsent()) {
        await this.abandon();
        return null;
      }
      setStatus("stopping");
      setStatus("processing", "Waiting for transcription...");
      await this.waitForTranscription();
      setStatus("processing", "Flushing transcript buffer...");
      const lines = [...this.deps.flush()];
      await this.deps.sleep(FLUSH_MS);
      const folder = this.deps.session.getItem("last_recording_folder_path");
      if (!save || (!folder && lines.length === 0)) {
        this.deps.extras.reset();
        setStatus("idle");
        return null;
      }
      return await this.save(lines, folder);
    } catch (e) {
      console.error("[recording] stop-and-save failed:", e);
      setStatus("idle");
      return null;
    } finally {
      sidebar.setMeetingActive(false);
    }
  }

  private async abandon(): Promise<void> {
    try {
      await this.deps.abandonHeldTake();
    } finally {
      this.deps.clearTranscripts();
      this.deps.sidebar.setMeetingActive(false);
      this.deps.clearRecordingFlag();
      this.deps.setStatus("idle");
    }
  }

  private async save(lines: LiveLine[], folder: string | null): Promise<string | null> {
    const { invoke, session, setStatus, sidebar } = this.deps;
    setStatus("saving", "Saving meeting to database...");
    const title = session.getItem("last_recording_meeting_name") || this.deps.title() || "New Meeting";
    let meetingId: string;
    let diarization: unknown;
    try {
      const answer = await invoke<{ meeting_id?: string; diarization_status?: string } | null>("api_save_transcript", {
        meetingTitle: title,
        transcripts: lines,
        folderPath: folder,
        platform: session.getItem("last_recording_platform"),
        startedAt: session.getItem("last_recording_started_at"),
        endedAt: session.getItem("last_recording_ended_at"),
        summaryLanguage: await this.summaryLanguage(lines),
      });
      if (!answer?.meeting_id) throw new Error("No meeting ID received from save operation");
      meetingId = answer.meeting_id;
      diarization = answer.diarization_status;
    } catch (e) {
      // The recovery copy stays unsaved and keeps its folder: the next start saves it.
      console.error("[recording] the meeting was not saved, left for recovery:", e);
      this.deps.tellNotSaved?.(plainReason(describeError(e)) ?? plainReason(session.getItem("last_recording_save_error")));
      sidebar.setMeetingActive(false);
      this.deps.clearRecordingFlag();
      setStatus("idle");
      return null;
    }
    await this.afterSave(meetingId, diarization, lines, folder);
    await this.deps.markMeetingAsSaved().catch((e) => console.error("[recording] recovery copy not marked saved:", e));
    // The meeting is saved but its audio is not finished: the processing page says why.
    const audioError = session.getItem("last_recording_save_error");
    if (audioError) session.setItem(audioSaveErrorKey(meetingId), audioError);
    for (const key of LAST_RECORDING_KEYS) session.removeItem(key);
    session.removeItem(CURRENT_MEETING_KEY);
    await sidebar.refetchMeetings().catch((e) => console.error("[recording] meetings not refetched:", e));
    const saved = await invoke<{ title?: string } | null>("api_get_meeting", { meetingId }).catch(() => null);
    sidebar.setCurrentMeeting({ id: meetingId, title: saved?.title || title });
    setStatus("completed");
    this.deps.navigate(`/processing?id=${encodeURIComponent(meetingId)}`);
    this.deps.clearTranscripts();
    setStatus("idle");
    void this.deps.reportMeetingCompleted?.(meetingId, lines);
    return meetingId;
  }

  /** The pinned default, else the language detected from the lines, else none; never fails. */
  private async summaryLanguage(lines: LiveLine[]): Promise<string | null> {
    try {
      const pinned = this.deps.summary.pinnedDefault();
      if (pinned) return pinned;
      if (lines.length === 0) return null;
      return (await this.deps.summary.detect(lines.map((l) => l.text))).language;
    } catch (e) {
      console.warn("[recording] summary language not detected:", e);
      return null;
    }
  }

  /**
   * The take's extras, speakers and summary language; each failure is logged and the rest goes on.
   * The extras are saved whenever the page or the back end holds any: after a reload of the pages
   * the store may be empty while the back end's journal keeps what was typed, which the save merges.
   */
  private async afterSave(meetingId: string, diarization: unknown, lines: LiveLine[], folder: string | null): Promise<void> {
    const { invoke, extras, summary } = this.deps;
    const taken = extras.take();
    const journaled = taken
      ? null
      : await invoke<RecordingExtras | null>("recording_journaled_extras", { folderPath: folder }).catch((e) => {
          console.error("[recording] the journaled extras were not read:", e);
          return null;
        });
    if (taken || journaled) {
      await invoke("api_save_recording_extras", { meetingId, extras: taken ?? NO_EXTRAS }).catch((e) =>
        console.error("[recording] extras not saved:", e),
      );
    }
    extras.reset();
    if (diarization === "unavailable") {
      void invoke("start_diarization", { meetingId }).catch((e) => console.error("[recording] diarization not started:", e));
    }
    try {
      if (summary.pinnedDefault()) await summary.applyPinnedDefault(meetingId);
      else await summary.detectAndCache(meetingId, lines.map((l) => l.text));
    } catch (e) {
      console.error("[recording] summary language not stored:", e);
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
