// The live transcript of the window: the buffer of merged lines with its batching timer, the
// meeting title, and the recovery copy of the running recording. One instance lives for the whole
// window (TranscriptProvider holds it); the provider only wires it to events and React.
//
// What must stay true: every line shown is also in the recovery copy (written through the extras
// store's single queue, so a take held for consent writes nothing), and a take's copy never takes
// over the session values of an earlier take.
import { format } from "date-fns";
import type { RecoveryStore, TranscriptPayload } from "./RecoveryStore";
import { BATCH_DELAY_MS, TranscriptBuffer, historyLine, type HistoryEntry, type LiveLine, type TranscriptUpdate } from "./transcriptBuffer";
import { CURRENT_MEETING_KEY, LAST_RECORDING_KEYS, type RecordingStopped } from "./stopAndSave";
export const DEFAULT_TITLE = "+ New Call";
export type { HistoryEntry };

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface LiveTranscriptDeps {
  invoke: Invoke;
  recovery: Pick<RecoveryStore, "saveMeetingMetadata" | "saveTranscript" | "setFolderPath" | "markMeetingSaved">;
  /** The extras store's write queue: runs writes in order, holds them while the take is held for consent. */
  enqueueWrite(write: () => Promise<void>): Promise<void>;
  session: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  now(): number;
}

/** The title of a recording that has no name: "Meeting - Mar 5, 14:07". */
export const fallbackTitle = (at: number) => `Meeting - ${format(at, "MMM d, HH:mm")}`;

export class LiveTranscript {
  private readonly buffer = new TranscriptBuffer();
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<typeof setTimeout> | undefined;
  private title = DEFAULT_TITLE;
  private meetingId: string | null;

  constructor(private readonly deps: LiveTranscriptDeps) {
    // A window reloaded during a recording goes on writing the running take's copy.
    this.meetingId = deps.session.getItem(CURRENT_MEETING_KEY);
  }

  get transcripts(): readonly LiveLine[] {
    return this.buffer.transcripts;
  }

  get meetingTitle(): string {
    return this.title;
  }

  get currentMeetingId(): string | null {
    return this.meetingId;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  setMeetingTitle(title: string): void {
    this.title = title;
    this.changed();
  }

  /** One "transcript-update": pending until the batching timer fires, and into the recovery copy. */
  receive(payload: TranscriptUpdate): void {
    if (payload === null || typeof payload !== "object") return;
    if (!this.buffer.receive(payload, this.deps.now())) return;
    const id = this.meetingId;
    if (id) void this.deps.enqueueWrite(() => this.deps.recovery.saveTranscript(id, payload as unknown as TranscriptPayload));
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      if (this.buffer.process(this.deps.now())) this.changed();
    }, BATCH_DELAY_MS);
  }

  /** Merges every pending line at once; answers the list. */
  flushBuffer(): readonly LiveLine[] {
    clearTimeout(this.timer);
    this.timer = undefined;
    if (this.buffer.process(this.deps.now(), true)) this.changed();
    return this.buffer.transcripts;
  }

  clearTranscripts(): void {
    this.buffer.clear();
    this.changed();
  }

  /**
   * A take started: a new recovery copy. The session values of an earlier take go first, so that
   * nothing done for this take (a save, or the discard of its folder) can use the earlier one's.
   */
  recordingStarted(): void {
    const { session, invoke, now } = this.deps;
    for (const key of LAST_RECORDING_KEYS) session.removeItem(key);
    const startTime = now();
    const id = `meeting-${startTime}`;
    this.meetingId = id;
    session.setItem(CURRENT_MEETING_KEY, id);
    const title = invoke<string | null>("get_recording_meeting_name")
      .catch((e) => {
        console.warn("[transcript] recording name not read:", e);
        return null;
      })
      .then((name) => (typeof name === "string" && name.trim() !== "" ? name : fallbackTitle(startTime)));
    void title.then((t) => this.setMeetingTitle(t));
    // Queued at once, so that the record exists before the take's first line is written.
    void this.deps.enqueueWrite(async () => {
      await this.deps.recovery.saveMeetingMetadata({
        meetingId: id,
        title: await title,
        startTime,
        lastUpdated: startTime,
        transcriptCount: 0,
        savedToSQLite: false,
      });
      const folder = await invoke<string | null>("get_meeting_folder_path").catch(() => null);
      if (typeof folder === "string" && folder !== "") await this.deps.recovery.setFolderPath(id, folder);
    });
    this.changed();
  }

  /** The take's files are in their folder: the copy notes where. */
  recordingStopped(payload: RecordingStopped | null | undefined): void {
    const id = this.meetingId;
    const folder = payload?.folder_path;
    if (!id || typeof folder !== "string" || folder === "") return;
    const recording = typeof payload?.recording_id === "string" && payload.recording_id !== "" ? payload.recording_id : undefined;
    void this.deps.enqueueWrite(() => this.deps.recovery.setFolderPath(id, folder, recording));
  }

  /** A window reloaded during a recording: the lines so far, and the recording's name, from the back end. */
  async reloadFromHistory(): Promise<void> {
    if (this.buffer.transcripts.length > 0) return;
    const { invoke } = this.deps;
    try {
      const history = await invoke<HistoryEntry[] | null>("get_transcript_history");
      if (Array.isArray(history) && history.length > 0 && this.buffer.transcripts.length === 0) {
        this.buffer.replace(history.map(historyLine));
        this.changed();
      }
      const name = await invoke<string | null>("get_recording_meeting_name");
      if (typeof name === "string" && name !== "") this.setMeetingTitle(name);
    } catch (e) {
      console.error("[transcript] history not reloaded:", e);
    }
  }

  /** The running take was saved as a meeting: its copy is marked saved and no longer the current one. */
  async markMeetingAsSaved(): Promise<void> {
    const { session, enqueueWrite, recovery } = this.deps;
    const id = this.meetingId ?? session.getItem(CURRENT_MEETING_KEY);
    if (!id) {
      console.warn("[transcript] no recovery copy to mark saved");
      return;
    }
    await enqueueWrite(() => recovery.markMeetingSaved(id));
    if (this.meetingId === id) this.meetingId = null;
    if (session.getItem(CURRENT_MEETING_KEY) === id) session.removeItem(CURRENT_MEETING_KEY);
    this.changed();
  }

  dispose(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  private changed(): void {
    for (const l of this.listeners) l();
  }
}
