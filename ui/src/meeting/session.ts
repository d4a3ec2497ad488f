// The session view of one meeting as the meeting page reads it.
import type { Gap, Line, Speaker } from "./meetingLogic";
import type { Outcome } from "./outcomeLogic";

export interface MeetingSession {
  id: string;
  title: string;
  startedAt?: string | null;
  duration?: number | null;
  folderPath?: string | null;
  audioPath?: string | null;
  tag?: string | null;
  calendarEvent?: { attendees?: unknown[] } | null;
  sendTarget?: { id: string } | null;
  speakers?: Speaker[];
  lines?: Line[];
  extras?: { notes?: { t: number; text: string }[]; gaps?: Gap[]; consent?: { region?: string } | null } | null;
  outcome?: Outcome | null;
  /** The speaker separation's state: "pending", "running", "completed", "failed" or "unavailable". */
  diarizationStatus?: string | null;
}
