// Saving a stopped recording as a meeting. The stop control has already run `stop_recording`;
// this waits for the transcription to drain, saves the lines and the take's extras, and hands the
// meeting to the processing page. Only one runs at a time: a second call (Done pressed twice, or a
// stop finished from elsewhere while one runs) joins the running one and shares its result.
//
// The back end holds every stop until the pages let it go (recording_session_held_stop): a page
// that loads while a stop is held, or whose save the full disk refused, finishes the held stop
// from the back end's own record of it (its payload and its lines) rather than from the page's.
//
// What must stay true: a failed save leaves everything a later save needs (the back end's hold of
// the stop while the disk is full, else the unsaved recovery copy with its lines and folder);
// nothing here deletes it. A held stop is let go only after its meeting is saved and the take's
// recovery copies are marked saved, or when nothing of it is to be kept.
import { NO_EXTRAS, type RecordingExtras } from "../extras/extrasStore";
import { describeError } from "../../lib/errorText";
import { plainReason } from "../../home/processingText";
import { LAST_RECORDING_KEYS, LAST_STOP_KEY, RECOVERY_MEETING_KEY, audioSaveErrorKey } from "../state/sessionKeys";
import { historyLine, type HistoryEntry, type LiveLine } from "./transcriptBuffer";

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
  /** The stop's number, by which the page lets the back end's hold of it go. */
  stop_id?: string | null;
  /** The recording's identity: the save names it, so the meeting names that recording's folder. */
  recording_id?: string | null;
}

/** A stop the back end holds for the pages (`recording_session_held_stop`). */
export interface HeldStop {
  stop_id: string;
  /** The back end's part still runs. */
  stopping: boolean;
  /** The recorded length the stop found. */
  seconds?: number | null;
  /** False when the stop kept nothing of the take (its audio waited for consent that never came). */
  kept?: boolean;
  /** Set when a meeting was already saved from the stop's folder (the page that saved it ended). */
  meeting_id?: string | null;
  /** A recording runs now: another take than the held one. */
  recording_now?: boolean;
  info?: RecordingStopped | null;
  lines?: HistoryEntry[] | null;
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
    last_recording_stop_id: payload.stop_id,
    last_recording_recording_id: payload.recording_id,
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
   * Tells the user that the meeting could not be saved and is kept; `reason` in plain words when
   * known ("The disk is full"); `waitsFor` what it is saved after while the program runs (else at
   * the next start).
   */
  tellNotSaved?(reason: string | null, waitsFor?: SaveWaitsFor): void;
  /** A meeting whose save was refused is saved after all: the word that it was not is taken back. */
  dismissNotSaved?(): void;
  /**
   * Whether this page is starting a take now (the back end does not record it yet): finishing a
   * held stop then leaves the page's own state alone, as while another take records.
   */
  takeStarting(): boolean;
  /** Marks saved every unsaved recovery copy of the meeting folder `folder`. */
  markCopiesSaved(folder: string): Promise<void>;
  /**
   * The stops (by number) whose refused save this page told the user of: saving them again says
   * nothing until it succeeds. Kept for the page's life, across the instances that save.
   */
  toldNotSaved: Set<string>;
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
const DISK_FULL = "The disk is full";
/** How the back end refuses a save while a removal is under way (it is saved once that has ended). */
export const SAVE_AFTER_REMOVAL = "A removal is under way: the recording is kept and saved once it has ended.";

/** What a refused save waits for before it is tried again while the program runs; none: the next start. */
export type SaveWaitsFor = "room" | "removal" | null;
/** Whether live transcription has nothing more to deliver. */
export function transcriptionDone(s: TranscriptionStatus): boolean {
  return s.chunks_in_queue === 0 && (!s.is_processing || s.last_activity_ms > 8_000);
}

/** What a save of one take is made of, from the page's session values or from a held stop. */
interface Take {
  stopId: string | null;
  folder: string | null;
  /** The recording's identity, which the save sends with the folder. */
  recordingId: string | null;
  title: string;
  platform: string | null;
  startedAt: string | null;
  endedAt: string | null;
  saveError: string | null;
  /** The page's buffer, extras and session values are this take's. */
  own: boolean;
  /** The page's status and route follow this save (no other take runs meanwhile). */
  shown: boolean;
  /** Saying nothing until it is saved: this page already told the user that its save failed. */
  quiet: boolean;
  /** A held stop's save: the back end's record of it is whole, no line is still to come. */
  held: boolean;
}

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

export class StopAndSave {
  private running: Promise<string | null> | undefined;

  constructor(private readonly deps: StopDeps) {}

  /**
   * Finishes a stop; answers the saved meeting's id, or null when nothing was saved. Without
   * `held`, the stop this page just made (its lines in the page's buffer); with it, a stop the
   * back end holds for the pages.
   */
  stop(save = true, held?: HeldStop): Promise<string | null> {
    this.running ??= (held ? this.finishHeld(held) : this.run(save)).finally(() => {
      this.running = undefined;
    });
    return this.running;
  }

  private async run(save: boolean): Promise<string | null> {
    const { setStatus, sidebar, session } = this.deps;
    try {
      await this.deps.stoppedCopied();
      if (this.deps.extras.isHeldForConsent()) {
        await this.abandon(text(session.getItem(LAST_STOP_KEY)));
        return null;
      }
      setStatus("stopping");
      setStatus("processing", "Waiting for transcription...");
      await this.waitForTranscription();
      setStatus("processing", "Flushing transcript buffer...");
      const lines = [...this.deps.flush()];
      await this.deps.sleep(FLUSH_MS);
      const take = this.sessionTake();
      if (!save || (!take.folder && lines.length === 0)) {
        this.deps.extras.reset();
        await this.letGo(take.stopId);
        setStatus("idle");
        return null;
      }
      return await this.save(lines, take);
    } catch (e) {
      console.error("[recording] stop-and-save failed:", e);
      setStatus("idle");
      return null;
    } finally {
      sidebar.setMeetingActive(false);
    }
  }

  /** A stop the back end holds: saved from its own record, or let go when nothing of it is kept. */
  private async finishHeld(held: HeldStop): Promise<string | null> {
    const quiet = this.deps.toldNotSaved.has(held.stop_id);
    const take = this.heldTake(held, quiet);
    try {
      if (held.meeting_id) return await this.alreadySaved(held.meeting_id, take);
      if (held.kept === false) {
        // Its audio waited for a consent that never came: nothing of it may stay, on the page
        // side either when the page's take is this one.
        const pageFolder = this.deps.session.getItem("last_recording_folder_path");
        if (take.own) await this.abandon(null);
        if (!take.own || take.folder !== pageFolder) await this.dropFolder(take);
        else await this.letGo(take.stopId);
        return null;
      }
      const lines = (held.lines ?? []).map(historyLine);
      if (!take.folder && lines.length === 0) {
        await this.letGo(take.stopId);
        if (take.shown && !quiet) this.deps.setStatus("idle");
        return null;
      }
      return await this.save(lines, take);
    } catch (e) {
      console.error("[recording] the held stop was not finished:", e);
      if (take.shown && !quiet) this.deps.setStatus("idle");
      return null;
    } finally {
      if (take.shown) this.deps.sidebar.setMeetingActive(false);
    }
  }

  private sessionTake(): Take {
    const { session } = this.deps;
    return {
      stopId: text(session.getItem(LAST_STOP_KEY)),
      folder: session.getItem("last_recording_folder_path"),
      recordingId: session.getItem("last_recording_recording_id"),
      title: session.getItem("last_recording_meeting_name") || this.deps.title() || "New Meeting",
      platform: session.getItem("last_recording_platform"),
      startedAt: session.getItem("last_recording_started_at"),
      endedAt: session.getItem("last_recording_ended_at"),
      saveError: session.getItem("last_recording_save_error"),
      own: true,
      shown: true,
      quiet: false,
      held: false,
    };
  }

  private heldTake(held: HeldStop, quiet: boolean): Take {
    const info = held.info ?? {};
    // Another take than the held one: the back end records one, or this page starts one. (The page's
    // own flag may still show the held take itself recording, until its stopped event.)
    const live = held.recording_now === true || this.deps.takeStarting();
    // The page's state is this take's unless another take runs now, or its last stop was another.
    const lastStop = text(this.deps.session.getItem(LAST_STOP_KEY));
    return {
      stopId: held.stop_id,
      folder: text(info.folder_path),
      recordingId: text(info.recording_id),
      title: text(info.meeting_name) ?? "New Meeting",
      platform: text(info.platform),
      startedAt: text(info.started_at),
      endedAt: text(info.ended_at),
      saveError: text(info.save_error),
      own: !live && (lastStop === null || lastStop === held.stop_id),
      shown: !live,
      quiet,
      held: true,
    };
  }

  private async abandon(stopId: string | null): Promise<void> {
    try {
      await this.deps.abandonHeldTake();
      await this.letGo(stopId);
    } finally {
      this.deps.clearTranscripts();
      this.deps.sidebar.setMeetingActive(false);
      this.deps.clearRecordingFlag();
      this.deps.setStatus("idle");
    }
  }

  /** An earlier take kept nothing: its folder goes, the page's own take is left alone. */
  private async dropFolder(take: Take): Promise<void> {
    if (take.folder) {
      await this.deps
        .invoke("api_discard_recording_folder", { folderPath: take.folder, recordingId: take.recordingId })
        .catch((e) => console.error("[recording] folder of the discarded take not removed:", e));
    }
    await this.letGo(take.stopId);
  }

  private async letGo(stopId: string | null): Promise<void> {
    if (!stopId) return;
    await this.deps.invoke("recording_session_let_go_stop", { stopId }).catch((e) => console.error("[recording] the stop was not let go:", e));
  }

  private async save(lines: LiveLine[], take: Take): Promise<string | null> {
    const { invoke, setStatus, sidebar } = this.deps;
    const say = take.shown && !take.quiet;
    if (say) setStatus("saving", "Saving meeting to database...");
    let meetingId: string;
    let diarization: unknown;
    try {
      const answer = await invoke<{ meeting_id?: string; diarization_status?: string } | null>("api_save_transcript", {
        meetingTitle: take.title,
        transcripts: lines,
        folderPath: take.folder,
        recordingId: take.recordingId,
        platform: take.platform,
        startedAt: take.startedAt,
        endedAt: take.endedAt,
        summaryLanguage: await this.summaryLanguage(lines),
      });
      if (!answer?.meeting_id) throw new Error("No meeting ID received from save operation");
      meetingId = answer.meeting_id;
      diarization = answer.diarization_status;
    } catch (e) {
      const why = describeError(e);
      const reason = plainReason(why) ?? plainReason(take.saveError);
      // A full disk frees up, and a removal under way ends, while the program runs: the back end
      // keeps the stop and the page saves it then. Anything else is left to the next start's
      // recovery copy.
      let waitsFor: SaveWaitsFor = null;
      if (take.stopId !== null && why.includes(SAVE_AFTER_REMOVAL)) waitsFor = "removal";
      else if (take.stopId !== null && reason === DISK_FULL) waitsFor = "room";
      console.error(`[recording] the meeting was not saved, ${waitsFor ? `kept (it waits for ${waitsFor})` : "left for recovery"}:`, e);
      if (!waitsFor) await this.letGo(take.stopId);
      if (!take.quiet) {
        this.deps.tellNotSaved?.(reason, waitsFor);
        if (waitsFor && take.stopId) this.deps.toldNotSaved.add(take.stopId);
      }
      if (take.shown) {
        sidebar.setMeetingActive(false);
        this.deps.clearRecordingFlag();
        if (say) setStatus("idle");
      }
      return null;
    }
    const extrasKept = await this.afterSave(meetingId, diarization, lines, take);
    if (take.stopId && this.deps.toldNotSaved.delete(take.stopId)) this.deps.dismissNotSaved?.();
    // Notes the full disk refused keep the stop held (the meeting marked saved in it): a later
    // look saves them from the back end's journal once there is room, quietly.
    if (!extrasKept && take.stopId) this.deps.toldNotSaved.add(take.stopId);
    if (take.own) await this.deps.markMeetingAsSaved().catch((e) => console.error("[recording] recovery copy not marked saved:", e));
    await this.finishAudio(meetingId, take);
    await this.handedOver(meetingId, take, lines, { letGo: extrasKept || !take.stopId, open: true });
    return meetingId;
  }

  /**
   * The held stop's meeting is saved already: by a page that ended before it let the stop go (this
   * page opens the meeting), or by this page, whose save of the take's notes the full disk refused
   * (they are saved now, when there is room).
   */
  private async alreadySaved(meetingId: string, take: Take): Promise<string> {
    const extrasKept = await this.saveExtras(meetingId, take);
    if (!extrasKept) return meetingId;
    if (take.own) {
      this.deps.extras.reset();
      await this.deps.markMeetingAsSaved().catch((e) => console.error("[recording] recovery copy not marked saved:", e));
    }
    const retried = take.stopId !== null && this.deps.toldNotSaved.delete(take.stopId);
    await this.handedOver(meetingId, take, null, { letGo: true, open: !retried });
    return meetingId;
  }

  /**
   * The meeting is saved: the take's copies are marked saved before the back end lets the stop go
   * (until then no recovery runs that could save one again), and the window moves to the meeting.
   */
  private async handedOver(meetingId: string, take: Take, lines: LiveLine[] | null, then: { letGo: boolean; open: boolean }): Promise<void> {
    const { invoke, session, setStatus, sidebar } = this.deps;
    if (take.folder) await this.deps.markCopiesSaved(take.folder).catch((e) => console.error("[recording] recovery copies not marked saved:", e));
    if (!then.letGo) {
      // Held still for what is left to save; the page goes on to the meeting meanwhile.
    } else if (take.stopId) await this.letGo(take.stopId);
    else await this.letGoSaved(take.folder);
    if (take.own) {
      for (const key of LAST_RECORDING_KEYS) session.removeItem(key);
      session.removeItem(CURRENT_MEETING_KEY);
    }
    await sidebar.refetchMeetings().catch((e) => console.error("[recording] meetings not refetched:", e));
    if (!take.shown || !then.open) return;
    const saved = await invoke<{ title?: string } | null>("api_get_meeting", { meetingId }).catch(() => null);
    sidebar.setCurrentMeeting({ id: meetingId, title: saved?.title || take.title });
    setStatus("completed");
    this.deps.navigate(`/processing?id=${encodeURIComponent(meetingId)}`);
    if (take.own) this.deps.clearTranscripts();
    setStatus("idle");
    if (lines) void this.deps.reportMeetingCompleted?.(meetingId, lines);
  }

  /** A save made without the stop's number (its payload never reached this page): the held stop of that folder goes. */
  private async letGoSaved(folder: string | null): Promise<void> {
    const held = await this.deps.invoke<HeldStop | null>("recording_session_held_stop").catch(() => null);
    if (!held || held.stopping || text(held.info?.folder_path) !== folder) return;
    await this.letGo(held.stop_id);
  }

  /**
   * A held stop whose audio the full disk kept from being finished: now that its meeting could be
   * saved there is room, so the audio is finished before the meeting opens. The live stop keeps
   * the reason for the page that opens the meeting, as before.
   */
  private async finishAudio(meetingId: string, take: Take): Promise<void> {
    if (!take.saveError) return;
    if (take.held) {
      if (take.shown && !take.quiet) this.deps.setStatus("saving", "Finishing the audio...");
      const finished = await this.deps.invoke("finish_meeting_audio", { meetingId }).then(
        () => true,
        (e) => {
          console.warn("[recording] the saved meeting's audio was not finished:", e);
          return false;
        },
      );
      if (finished) return;
    }
    this.deps.session.setItem(audioSaveErrorKey(meetingId), take.saveError);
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
   * An earlier take's held stop takes only the journal: the page's store is another take's.
   */
  private async afterSave(meetingId: string, diarization: unknown, lines: LiveLine[], take: Take): Promise<boolean> {
    const { invoke, extras, summary } = this.deps;
    const extrasKept = await this.saveExtras(meetingId, take);
    if (take.own) extras.reset();
    if (diarization === "unavailable") {
      void invoke("start_diarization", { meetingId }).catch((e) => console.error("[recording] diarization not started:", e));
    }
    try {
      if (summary.pinnedDefault()) await summary.applyPinnedDefault(meetingId);
      else await summary.detectAndCache(meetingId, lines.map((l) => l.text));
    } catch (e) {
      console.error("[recording] summary language not stored:", e);
    }
    return extrasKept;
  }

  /**
   * The take's notes, markers and consent record: the page's own, else the back end's journal (which
   * holds them too, and which a refused save leaves in place). False when a full disk refused them.
   */
  private async saveExtras(meetingId: string, take: Take): Promise<boolean> {
    const { invoke, extras } = this.deps;
    const taken = take.own ? extras.take() : null;
    const journaled = taken
      ? null
      : await invoke<RecordingExtras | null>("recording_journaled_extras", { folderPath: take.folder }).catch((e) => {
          console.error("[recording] the journaled extras were not read:", e);
          return null;
        });
    if (!taken && !journaled) return true;
    try {
      await invoke("api_save_recording_extras", { meetingId, extras: taken ?? NO_EXTRAS });
      return true;
    } catch (e) {
      console.error("[recording] extras not saved:", e);
      return plainReason(describeError(e)) !== DISK_FULL;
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
