// One named operation per meeting command the pages use. Failures reach the caller unchanged, except
// the attendee guesses (each calendar may be missing) and the outcome language of `writeOutcome`,
// which never stops an outcome from being written.
import { attendeeGuesses } from "../calendar/attendeeGuesses";
import { invoke as ipcInvoke } from "../lib/ipc";
import { summaryLanguageStore, type SummaryLanguageStore } from "../recording/transcript/summaryLanguageStore";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** The folder button's label: the desktop opens folders in its own file manager, not the Finder. */
export const SHOW_IN_FOLDER_LABEL = "Open the folder";

/** A session of the home timeline, as far as the pages read it. */
export interface TimelineSession {
  id: string;
  title: string;
  startedAt: string;
  status?: string | null;
  source?: string | null;
}

/** A line of a session view, as far as the services read it. */
export interface SessionLine {
  id: string;
  t: number;
  text: string;
  speakerId?: string | null;
  speakerName?: string | null;
}

export interface SessionView {
  id: string;
  title: string;
  startedAt?: string;
  duration?: number | null;
  folderPath?: string | null;
  audioPath?: string | null;
  tag?: string | null;
  lines?: SessionLine[];
  [key: string]: unknown;
}

export interface AskCitation {
  meetingId: string;
  meetingTitle: string;
  lineId: string;
  t: number;
  text: string;
}

export interface AskAnswer {
  found: boolean;
  answer: string;
  citations: AskCitation[];
}

export function createSessionService(invoke: Invoke = ipcInvoke, languages: Pick<SummaryLanguageStore, "resolveForWrite"> = summaryLanguageStore) {
  const service = {
    getTimeline: () => invoke<TimelineSession[]>("api_get_timeline"),
    getSession: (meetingId: string) => invoke<SessionView>("api_get_session", { meetingId }),
    listTags: () => invoke<{ name: string }[]>("api_list_tags"),
    setMeetingTag: (meetingId: string, tag: string | null) => invoke<unknown>("api_set_meeting_tag", { meetingId, tag }),
    markOpened: (meetingId: string) => invoke<unknown>("api_mark_meeting_opened", { meetingId }),
    /** Deletes the meeting; `stayed` names what of it is still on disk (a folder Brisel did not make, one it could not remove). */
    deleteMeeting: (meetingId: string) => invoke<{ stayed?: string[]; pagesLeft?: number } | null>("api_delete_meeting", { meetingId }),
    renameMeeting: (meetingId: string, title: string) => invoke<unknown>("api_save_meeting_title", { meetingId, title }),

    /**
     * Whether the write-up is off: no language model was ever chosen (setup's "Off: only the
     * transcript is written"). A meeting then ends with its transcript and is finished; an
     * unreadable setting counts as on, so the write-up tries and says what failed.
     */
    writeUpOff: () => invoke<unknown>("api_get_model_config").then((c) => c === null, () => false),

    /** Writes the meeting's outcome in the language its lines resolve to (null lets the model follow the transcript). */
    async writeOutcome(meetingId: string) {
      let summaryLanguage: string | null = null;
      try {
        const session = await service.getSession(meetingId);
        const texts = (session?.lines ?? []).map((l) => l.text).filter((t): t is string => typeof t === "string");
        summaryLanguage = await languages.resolveForWrite(meetingId, texts);
      } catch (e) {
        console.warn("Summary language unavailable; the model follows the transcript:", e);
      }
      return invoke<{ message?: string; process_id?: string }>("api_write_outcome", { meetingId, summaryLanguage });
    },

    addNote: (meetingId: string, text: string) => invoke<unknown>("api_add_session_note", { meetingId, text }),
    editLine: (meetingId: string, lineId: string, text: string | null, speakerId: string | null, addToVocabulary?: boolean) =>
      invoke<unknown>("api_edit_transcript_line", { meetingId, lineId, text, speakerId, addToVocabulary }),
    lineSuggestions: (meetingId: string, lineId: string) =>
      invoke<{ heard: string; options: string[] }>("api_line_suggestions", { meetingId, lineId }),
    renameSpeaker: (meetingId: string, speakerId: string, displayName: string) =>
      invoke<unknown>("api_rename_speaker", { meetingId, speakerId, displayName }),
    getVoices: (meetingId: string) => invoke<unknown[]>("api_get_session_voices", { meetingId }),
    nameVoice: (speakerId: string, name: string) => invoke<unknown>("api_name_voice", { speakerId, name }),
    attendeeGuesses: (meetingId: string) => attendeeGuesses(meetingId, invoke),
    getRetention: async () => (await invoke<{ settings?: unknown }>("api_get_retention"))?.settings,
    ask: (meetingId: string | null, question: string, language: string | null) =>
      invoke<AskAnswer>("api_ask", { meetingId, question, language }),
    listDestinations: () => invoke<unknown[]>("api_list_destinations"),
    sendOutcome: (meetingId: string, webhookId: string) => invoke<unknown>("api_send_outcome", { meetingId, webhookId }),
    listSends: (meetingId: string) => invoke<unknown[]>("api_list_meeting_sends", { meetingId }),
    retryDelivery: (deliveryId: string) => invoke<unknown>("api_retry_webhook_delivery", { deliveryId }),
  };
  return service;
}

export type SessionService = ReturnType<typeof createSessionService>;

export const sessionService: SessionService = createSessionService();
