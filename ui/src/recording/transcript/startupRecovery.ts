// The start-up checks and recovery, run by the home page: meetings an earlier run recorded but
// could not save are saved now from their page-side copy, with their audio when the meeting folder
// still has it.
//
// What must stay true: an unsaved copy may be the only copy of a meeting's lines, so recovery is
// always tried before anything is pruned, and an unsaved copy is pruned for age only after an
// attempt to recover it failed and the user was told.
import { useEffect, useRef } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { describeError } from "../../lib/errorText";
import { invoke as ipcInvoke } from "../../lib/ipc";
import { useRecordingState } from "../state/RecordingStateProvider";
import { useSidebar } from "../state/SidebarProvider";
import type { RecordingStatus } from "../state/types";
import { NO_EXTRAS } from "../extras/extrasStore";
import { recoveryStore, type RecoveryMeeting, type RecoveryStore, type StoredTranscript } from "./RecoveryStore";
import { summaryLanguageStore } from "./summaryLanguageStore";
import type { LiveLine } from "./transcriptBuffer";

/** A copy updated this recently may still be written by a recording that is being saved. */
export const SETTLE_MS = 2_000;
const PRUNE_DAYS = 7;
const PRUNE_SAVED_HOURS = 24;
export const NO_LINES = "No transcripts found for this meeting";
export const NO_RECORD = "Meeting metadata not found";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface RecoveryDeps {
  invoke: Invoke;
  store: Pick<
    RecoveryStore,
    | "getAllMeetings"
    | "getMeetingMetadata"
    | "getTranscripts"
    | "markMeetingSaved"
    | "markRecoveryFailed"
    | "deleteMeeting"
    | "deleteOldMeetings"
    | "deleteSavedMeetings"
  >;
  applyPinnedDefault(meetingId: string): Promise<unknown>;
  refetchMeetings(): Promise<void>;
  navigate(path: string): void;
  /** Tells the user that `count` unsaved meetings could not be recovered this time. */
  tellFailed(count: number): void;
  now(): number;
}

export interface RecoveryGate {
  isRecording: boolean;
  status: RecordingStatus;
}

/** Whether the checks may run now: no recording is live and no stop is finishing. */
export function recoveryAllowed({ isRecording, status }: RecoveryGate): boolean {
  return !isRecording && status !== "stopping" && status !== "processing" && status !== "saving";
}

interface Entry {
  meetingId: string;
  folderPath: string | null;
}

/** The stored lines as the save takes them; a sequence id stored twice counts once (the first one). */
export function recoveredLines(stored: readonly StoredTranscript[]): LiveLine[] {
  const seen = new Set<number>();
  const lines: LiveLine[] = [];
  stored.forEach((s, position) => {
    const seq = typeof s.sequence_id === "number" ? s.sequence_id : position;
    if (seen.has(seq)) return;
    seen.add(seq);
    lines.push({
      id: String(s.id),
      text: typeof s.text === "string" ? s.text : "",
      timestamp: typeof s.timestamp === "string" ? s.timestamp : "",
      sequence_id: seq,
      chunk_start_time: s.chunk_start_time as number | undefined,
      is_partial: typeof s.is_partial === "boolean" ? s.is_partial : false,
      confidence: s.confidence as number | undefined,
      audio_start_time: s.audio_start_time as number | undefined,
      audio_end_time: s.audio_end_time as number | undefined,
      duration: s.duration as number | undefined,
    });
  });
  return lines;
}

/**
 * How the back end refuses a folder that may be another copy's recording in progress (this copy was
 * started without the data folder's lock): its copy is left alone, neither saved nor counted failed.
 */
export const OTHER_COPY_MAY_RECORD = "another copy of Brisel may be recording into it";
const OTHER_COPYS = Symbol("another copy's recording");
/** How soon a copy left alone for another copy's recording is looked at again in this run. */
export const OTHER_COPY_RETRY_MS = 120_000;

/**
 * How the back end refuses a save while a removal is under way: the copy is kept as it is, neither
 * saved nor counted failed, and saved once the removal has answered ("removals-answered").
 */
export const SAVE_AFTER_REMOVAL = "A removal is under way: the recording is kept and saved once it has ended.";

/**
 * The folder to save a copy with: kept while it holds checkpoints to rebuild the audio from, or the
 * audio a stop already saved there (a back-end save whose page-side save then failed).
 */
async function usableFolder(invoke: Invoke, folder: string | undefined): Promise<string | null | typeof OTHER_COPYS> {
  if (!folder) return null;
  let othersCopy = false;
  const ask = (cmd: string) =>
    invoke<boolean>(cmd, { meetingFolder: folder }).catch((e) => {
      if (describeError(e).includes(OTHER_COPY_MAY_RECORD)) othersCopy = true;
      else console.warn(`[recovery] ${cmd} failed for ${folder}:`, e);
      return false;
    });
  if ((await ask("has_audio_checkpoints")) === true) return folder;
  if (othersCopy) return OTHER_COPYS;
  if ((await ask("has_saved_audio")) === true) return folder;
  return othersCopy ? OTHER_COPYS : null;
}

/** A line of a meeting folder's "transcripts.json", as the recording wrote it. */
export interface FolderLine {
  id?: unknown;
  text?: unknown;
  display_time?: unknown;
  sequence_id?: unknown;
  confidence?: unknown;
  audio_start_time?: unknown;
  audio_end_time?: unknown;
  duration?: unknown;
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

/** The folder's lines as the save takes them, in the order of the audio. */
export function folderLines(stored: readonly FolderLine[]): LiveLine[] {
  return recoveredLines(
    stored.map((l, position) => ({
      id: typeof l.id === "string" ? l.id : String(position),
      text: l.text,
      timestamp: l.display_time,
      sequence_id: l.sequence_id,
      chunk_start_time: num(l.audio_start_time),
      is_partial: false,
      confidence: num(l.confidence),
      audio_start_time: num(l.audio_start_time),
      audio_end_time: num(l.audio_end_time),
      duration: num(l.duration),
    })) as unknown as StoredTranscript[],
  ).sort((a, b) => (a.chunk_start_time ?? 0) - (b.chunk_start_time ?? 0) || a.sequence_id - b.sequence_id);
}

/**
 * The fuller of the page's copy and the folder's "transcripts.json": the back end writes the file
 * after every line, the page's copy lives in the web view's storage, and a full disk can cut either
 * short. On a tie the page's copy, which holds what the page showed.
 */
async function fullerLines(invoke: Invoke, page: LiveLine[], folder: string | null): Promise<LiveLine[]> {
  if (!folder) return page;
  const stored = await invoke<FolderLine[]>("read_folder_transcripts", { meetingFolder: folder }).catch((e) => {
    console.warn("[recovery] the folder's lines not read:", e);
    return [];
  });
  const fromFolder = Array.isArray(stored) ? folderLines(stored) : [];
  return fromFolder.length > page.length ? fromFolder : page;
}

/**
 * What was typed during the take (notes, markers, the consent record) is kept by the back end's
 * journal, in memory and in the meeting folder: the recovered meeting takes it in. Failures are logged.
 */
async function saveJournaledExtras(invoke: Invoke, meetingId: string, folder: string | null): Promise<void> {
  if (!folder) return;
  try {
    const journaled = await invoke<unknown>("recording_journaled_extras", { folderPath: folder });
    if (journaled) await invoke("api_save_recording_extras", { meetingId, extras: NO_EXTRAS });
  } catch (e) {
    console.error("[recovery] the take's notes were not saved:", e);
  }
}

/** A copy's time (ms since the epoch) as the save command takes it; null when it is none. */
function instantText(ms: number | undefined): string | null {
  return typeof ms === "number" && Number.isFinite(ms) && ms > 0 ? new Date(ms).toISOString() : null;
}

async function recoverOne(deps: RecoveryDeps, entry: Entry): Promise<string> {
  const { invoke, store } = deps;
  const record = await store.getMeetingMetadata(entry.meetingId);
  if (!record) throw new Error(NO_RECORD);
  const copied = recoveredLines(await store.getTranscripts(entry.meetingId));
  let folder = entry.folderPath;
  if (!folder && copied.length > 0) {
    folder = await invoke<string | null>("get_meeting_folder_path").catch(() => null);
    if (typeof folder !== "string" || folder === "") folder = null;
  }
  // The folder's own lines count even where it has no audio to save the meeting with.
  const lines = await fullerLines(invoke, copied, folder ?? (record.folderPath || null));
  if (!folder && lines.length === 0) throw new Error(NO_LINES);
  let audioJoined = false;
  if (folder) {
    // Without the audio the lines are still worth saving.
    const status = await invoke<{ status?: string } | null>("recover_audio_from_checkpoints", { meetingFolder: folder, sampleRate: 48_000 }).catch(
      (e) => {
        console.error("[recovery] audio not rebuilt (status failed):", e);
        return null;
      },
    );
    audioJoined = status?.status === "success";
  }
  const answer = await invoke<{ meeting_id?: string } | null>("api_save_transcript", {
    meetingTitle: record.title,
    transcripts: lines,
    folderPath: folder,
    platform: null,
    // The meeting is listed when it took place, not when it was recovered.
    startedAt: instantText(record.startTime),
    endedAt: instantText(record.lastUpdated),
    summaryLanguage: null,
  });
  if (!answer?.meeting_id) throw new Error("No meeting ID received from save operation");
  await saveJournaledExtras(invoke, answer.meeting_id, folder);
  await deps.applyPinnedDefault(answer.meeting_id).catch((e) => console.error("[recovery] summary language not applied:", e));
  await store.markMeetingSaved(entry.meetingId);
  // Only after a join that made the audio: what the join could not take stays (the back end
  // removes only what the checked join holds).
  if (folder && audioJoined) {
    await invoke("cleanup_checkpoints", { meetingFolder: folder }).catch((e) =>
      console.warn("[recovery] checkpoints not cleaned up:", e),
    );
  }
  return answer.meeting_id;
}


/** What one run of the checks did: the meetings it saved, and when to look again for copies that were too young. */
export interface RecoveryRun {
  saved: string[];
  /** In how many ms the youngest skipped copy is old enough to try; null when none was skipped. */
  retryInMs: number | null;
}

const NOTHING: RecoveryRun = { saved: [], retryInMs: null };

/**
 * When the first of the copies skipped as too young becomes old enough. A copy stamped in the future
 * (the system clock stepped back) is looked at again after the settle time, not at its stamp.
 */
function retryIn(young: readonly RecoveryMeeting[], now: number): number | null {
  if (young.length === 0) return null;
  const first = Math.min(...young.map((m) => m.lastUpdated));
  return Math.min(SETTLE_MS, Math.max(0, first + SETTLE_MS - now)) + 1;
}

// One run at a time for the whole window: a trigger while one runs is ignored.
let runningRecovery: Promise<RecoveryRun> | null = null;

/**
 * Saves each copy as a meeting; answers the meetings saved, the copies that could not be, those
 * kept for after a removal under way, and how many were left alone for another copy's recording.
 */
async function recoverCopies(
  deps: RecoveryDeps,
  copies: readonly RecoveryMeeting[],
): Promise<{ saved: string[]; failed: string[]; kept: string[]; leftAlone: number }> {
  const { store, invoke } = deps;
  const entries: Entry[] = [];
  let leftAlone = 0;
  for (const m of copies) {
    const folderPath = await usableFolder(invoke, m.folderPath);
    if (folderPath === OTHER_COPYS) {
      console.warn(`[recovery] ${m.meetingId} left alone: another copy of Brisel may still be recording it`);
      leftAlone += 1;
      continue;
    }
    entries.push({ meetingId: m.meetingId, folderPath });
  }
  const saved: string[] = [];
  const failed: string[] = [];
  const kept: string[] = [];
  for (const entry of entries) {
    try {
      saved.push(await recoverOne(deps, entry));
    } catch (e) {
      const why = describeError(e);
      if (why.includes(SAVE_AFTER_REMOVAL)) {
        console.warn(`[recovery] ${entry.meetingId} kept until the removal under way has answered`);
        kept.push(entry.meetingId);
        continue;
      }
      console.error(`[recovery] ${entry.meetingId} not recovered:`, why);
      if (why === NO_LINES) {
        await store.deleteMeeting(entry.meetingId).catch((d) => console.warn("[recovery] empty copy not deleted:", d));
      } else if (why !== NO_RECORD) {
        failed.push(entry.meetingId);
      }
    }
  }
  return { saved, failed, kept, leftAlone };
}

/**
 * Before a person is removed: every copy not saved yet is saved now, whatever its age, as the next
 * start would save it, so that the removal sees its meeting. Answers how many could not be saved
 * (kept for after another removal under way included). Nothing is asked while a recording runs or
 * waits for its save (the removal is refused then).
 */
export async function saveUnsavedCopies(deps: RecoveryDeps): Promise<number> {
  // One save of a copy at a time in the window: a start-up run under way ends first, and none
  // starts while this one runs, so no copy is saved twice.
  while (runningRecovery) await runningRecovery;
  const run = (async () => {
    const unsaved = await deps.store.getAllMeetings();
    if (unsaved.length === 0) return 0;
    const { saved, failed, kept } = await recoverCopies(deps, unsaved);
    if (saved.length > 0) await deps.refetchMeetings().catch((e) => console.error("[recovery] meetings not refetched:", e));
    return failed.length + kept.length;
  })();
  runningRecovery = run.then(
    () => NOTHING,
    () => NOTHING,
  );
  try {
    return await run;
  } finally {
    runningRecovery = null;
  }
}

/** One run of the checks. */
export async function runStartupRecovery(deps: RecoveryDeps): Promise<RecoveryRun> {
  const { store, invoke } = deps;
  const pendingStop = await invoke<boolean>("recording_session_peek_pending_stop").catch((e) => {
    console.warn("[recovery] pending stop not read:", e);
    return false;
  });
  // A stop made elsewhere still waits for its save; its copy is not ours to save.
  if (pendingStop === true) return NOTHING;
  // The page's state can lag behind the back end (a window reloaded during a recording): the live
  // take's copy must never be saved from here.
  const live = await invoke<boolean>("is_recording").catch(() => false);
  if (live === true) return NOTHING;

  const now = deps.now();
  const settled = now - SETTLE_MS;
  const unsaved = await store.getAllMeetings();
  const candidates: RecoveryMeeting[] = unsaved.filter((m) => m.lastUpdated < settled);
  // A copy written just before a restart is skipped for now; the caller tries again once it has settled.
  const young = retryIn(unsaved.filter((m) => m.lastUpdated >= settled), now);
  const { saved, failed, leftAlone } = await recoverCopies(deps, candidates);
  // One left alone for another copy's recording is looked at again later in the run: that
  // recording ends, or its folder turns out to be an interrupted one after all.
  const retryInMs = leftAlone > 0 ? Math.min(young ?? OTHER_COPY_RETRY_MS, OTHER_COPY_RETRY_MS) : young;
  // Saved meetings whose audio a stop could not finish (a full disk) are finished once there is room.
  await invoke("finish_saved_meetings_audio").catch((e) => console.warn("[recovery] saved meetings' audio not finished:", e));
  // Pruned before this run's failures are noted: a copy goes for age only when a run before this
  // one failed to recover it and said so, and this one failed again.
  await store.deleteOldMeetings(PRUNE_DAYS).catch((e) => console.warn("[recovery] old copies not pruned:", e));
  await store.deleteSavedMeetings(PRUNE_SAVED_HOURS).catch((e) => console.warn("[recovery] saved copies not pruned:", e));
  const kept: string[] = [];
  for (const id of failed) if (await store.getMeetingMetadata(id)) kept.push(id);
  if (kept.length > 0) {
    deps.tellFailed(kept.length);
    for (const id of kept) await store.markRecoveryFailed(id);
  }

  if (saved.length > 0) {
    await deps.refetchMeetings().catch((e) => console.error("[recovery] meetings not refetched:", e));
    deps.navigate(`/processing?id=${encodeURIComponent(saved[saved.length - 1])}`);
  }
  return { saved, retryInMs };
}

/** The toast that tells the user some unsaved meetings could not be recovered. */
export function tellRecoveryFailed(count: number): void {
  toast.error(count === 1 ? "A meeting could not be recovered" : `${count} meetings could not be recovered`, {
    id: "recovery-failed",
    description: "Brisel tries again at its next start. Copies older than 7 days are then removed.",
  });
}


/** Runs the checks once; answers null when a run was already under way. */
export async function startupRecoveryOnce(deps: RecoveryDeps): Promise<RecoveryRun | null> {
  if (runningRecovery) return null;
  const run = runStartupRecovery(deps).catch((e) => {
    console.error("[recovery] start-up recovery failed:", e);
    return NOTHING;
  });
  runningRecovery = run;
  try {
    return await run;
  } finally {
    runningRecovery = null;
  }
}

/**
 * The start-up checks and recovery, run by the home page when it mounts and whenever the recording
 * state changes, and again once a copy that was too young to try has settled.
 */
export function useStartupRecovery(options: { backendRecording?: boolean } = {}): void {
  const { isRecording, status } = useRecordingState();
  const sidebar = useSidebar();
  const navigate = useNavigate();
  const latest = useRef({ sidebar, navigate });
  latest.current = { sidebar, navigate };
  const recordingFlag = isRecording || options.backendRecording === true;

  useEffect(() => {
    if (!recoveryAllowed({ isRecording: recordingFlag, status })) return;
    let gone = false;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const attempt = () => {
      // A trigger while a run is under way starts nothing, but learns from that run when to look again.
      const run =
        runningRecovery ??
        startupRecoveryOnce({
          invoke: ipcInvoke,
          store: recoveryStore,
          applyPinnedDefault: (id) => summaryLanguageStore.applyPinnedDefault(id),
          refetchMeetings: () => latest.current.sidebar.refetchMeetings(),
          navigate: (path) => latest.current.navigate(path),
          tellFailed: tellRecoveryFailed,
          now: Date.now,
        });
      void run.then((result) => {
        if (!gone && result?.retryInMs != null) retry = setTimeout(attempt, result.retryInMs);
      });
    };
    attempt();
    return () => {
      gone = true;
      clearTimeout(retry);
    };
  }, [recordingFlag, status]);
}
