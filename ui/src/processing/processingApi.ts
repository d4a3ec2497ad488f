// The commands and events of finishing a saved meeting: its processing information, its outcome
// job, the transcription of the rest of its recording (or all of it again), and the events that
// report on them. The meeting page uses the same pieces.
import { invoke as ipcInvoke, listen as ipcListen, type IpcEvent } from "../lib/ipc";
import type { OutcomeJob } from "../home/processingText";
import type { CloudPhase } from "../cloud/cloudText";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = <T>(event: string, handler: (e: IpcEvent<T>) => void) => Promise<() => void>;

/** The processing information of a meeting, as far as the pages read it. */
export interface ProcessingInfo {
  title?: string;
  duration?: number | null;
  partial?: boolean;
  deferred?: boolean;
  transcribedUntil?: number | null;
  audioDuration?: number | null;
  failureReason?: string | null;
  estimateSeconds?: number | null;
}

export function createProcessingApi(invoke: Invoke = ipcInvoke) {
  return {
    getInfo: (meetingId: string) => invoke<ProcessingInfo>("api_get_processing_info", { meetingId }),
    getSummary: (meetingId: string) => invoke<OutcomeJob | null>("api_get_summary", { meetingId }),
    transcribeRest: (meetingId: string, language: string | null) => invoke<unknown>("api_transcribe_rest", { meetingId, language }),
    retranscribe: (meetingId: string, meetingFolderPath: string, language: string | null, provider: string | null) =>
      invoke<unknown>("start_retranscription_command", { meetingId, meetingFolderPath, language, model: null, provider }),
  };
}

export const processingApi = createProcessingApi();

interface MeetingPayload {
  meetingId?: unknown;
  meeting_id?: unknown;
}

const isFor = (meetingId: string, p: MeetingPayload | null | undefined) => (p?.meetingId ?? p?.meeting_id) === meetingId;

/**
 * Listens to `events` (name → handler), taking only payloads of `meetingId`. Answers a function that
 * removes every listener, also those whose registration completes after it was called.
 */
function followMeeting(meetingId: string, events: [string, ((p: never) => void) | undefined][], listen: Listen): () => void {
  let stopped = false;
  const stops: (() => void)[] = [];
  for (const [name, handler] of events) {
    if (!handler) continue;
    listen<MeetingPayload>(name, (e) => {
      if (!stopped && isFor(meetingId, e.payload)) (handler as (p: MeetingPayload) => void)(e.payload);
    }).then(
      (stop) => (stopped ? stop() : stops.push(stop)),
      (e) => console.error(`[Processing] could not listen to "${name}":`, e),
    );
  }
  return () => {
    stopped = true;
    for (const stop of stops.splice(0)) stop();
  };
}

export interface RetranscriptionProgress {
  stage: string;
  progressPercentage: number;
  message: string;
}

export interface RetranscriptionHandlers {
  progress?(p: RetranscriptionProgress): void;
  complete?(): void;
  error?(error: string): void;
  // The run ended without changing the meeting (a recording with no speech).
  warning?(warning: string, details: string): void;
}

export function followRetranscription(meetingId: string, h: RetranscriptionHandlers, listen: Listen = ipcListen): () => void {
  type P = {
    stage?: unknown;
    progress_percentage?: unknown;
    progressPercentage?: unknown;
    message?: unknown;
    error?: unknown;
    warning?: unknown;
    details?: unknown;
  };
  return followMeeting(
    meetingId,
    [
      [
        "retranscription-progress",
        h.progress &&
          ((p: P) => {
            const pct = typeof p.progress_percentage === "number" ? p.progress_percentage : typeof p.progressPercentage === "number" ? p.progressPercentage : 0;
            h.progress!({ stage: String(p.stage ?? ""), progressPercentage: pct, message: String(p.message ?? "") });
          }),
      ],
      ["retranscription-complete", h.complete && (() => h.complete!())],
      ["retranscription-error", h.error && ((p: P) => h.error!(String(p.error ?? "")))],
      ["retranscription-warning", h.warning && ((p: P) => h.warning!(String(p.warning ?? ""), String(p.details ?? "")))],
    ],
    listen,
  );
}

export interface OutcomeHandlers {
  written?(): void;
  failed?(error: string): void;
}

export function followOutcome(meetingId: string, h: OutcomeHandlers, listen: Listen = ipcListen): () => void {
  return followMeeting(
    meetingId,
    [
      ["outcome-written", h.written && (() => h.written!())],
      ["outcome-failed", h.failed && ((p: { error?: unknown }) => h.failed!(String(p.error ?? "")))],
    ],
    listen,
  );
}

/**
 * The cloud job's stage from the processing information: writing once the transcript reaches the
 * end of the audio (within a second), transcribing once anything was transcribed (now or at an
 * earlier poll), else uploading.
 */
export function cloudStage(info: ProcessingInfo | null, transcribedBefore: boolean): CloudPhase {
  const until = info?.transcribedUntil ?? 0;
  const audio = info?.audioDuration ?? 0;
  if (audio > 0 && until >= audio - 1) return "writing";
  if (until > 0 || transcribedBefore) return "transcribing";
  return "uploading";
}

/** The meetings whose outcome this window has started, so that coming back does not start it twice. */
export const startedOutcomes = new Set<string>();

export const meetingPath = (meetingId: string, tab?: "outcome" | "transcript") =>
  `/meeting-details?id=${encodeURIComponent(meetingId)}${tab ? `&tab=${tab}` : ""}`;
