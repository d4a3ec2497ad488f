// The Privacy tab's sentences, built from the back end's views. Plain functions, so the tab only
// renders them and the wording can be checked case by case.
import { format } from "date-fns";

export type Period = "7d" | "30d" | "90d" | "keep";

export const PERIODS: readonly { value: Period; label: string }[] = [
  { value: "7d", label: "7 days" },
  { value: "30d", label: "30 days" },
  { value: "90d", label: "90 days" },
  { value: "keep", label: "Keep" },
];

/** A period inside a sentence: "7 days", …, "keep". */
export function periodText(period: string): string {
  return (PERIODS.find((p) => p.value === period)?.label ?? period).toLowerCase();
}

export interface RetentionSettings {
  audio: string;
  text: string;
  deleteAudioAfterOutcome: boolean;
}

export interface HoldEntry {
  id: string;
  title: string;
  heldAt?: string | null;
}

export interface RetentionView {
  settings: RetentionSettings;
  nextCount: number;
  nextDate?: string | null;
  holds: HoldEntry[];
}

export interface RetentionImpact {
  sessions: number;
  recordings: number;
}

export interface StorageView {
  sessions: number;
  bytes: number;
  audioBytes: number;
  /** Copies of a damaged library kept beside it, and their size. */
  keptCopies?: number;
  keptCopyBytes?: number;
}

export interface WipeResult {
  sessionsDeleted: number;
  sessionsHeld: number;
  vocabularyDeleted: number;
  dictationsDeleted: number;
  voicesDeleted: number;
  foldersLeft: number;
  /** The window did not answer in time whether it dropped its own copies. */
  pagesLeft?: number;
}

const GB = 1_073_741_824;
const MB = 1_048_576;

/** Sizes for people: GB with one decimal from one GB up, else whole MB, never below 1 MB. */
export function formatBytes(n: number): string {
  if (n >= GB) return `${(n / GB).toFixed(1)} GB`;
  return `${Math.max(1, Math.round(n / MB))} MB`;
}

/** "1 meeting", "0 meetings", "2 recordings". */
export function count(n: number, singular: string, plural = `${singular}s`): string {
  return n === 1 ? `1 ${singular}` : `${n} ${plural}`;
}

/** A date-time or date text as a local date; null when unreadable. A bare date is a local day. */
export function parseDay(text: string | null | undefined): Date | null {
  if (!text) return null;
  const bare = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  const date = bare ? new Date(Number(bare[1]), Number(bare[2]) - 1, Number(bare[3])) : new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** "5 March". */
export function dayMonth(text: string | null | undefined): string {
  const d = parseDay(text);
  return d ? format(d, "d MMMM") : "";
}

export function scheduleFootnote(view: RetentionView): string {
  const { audio, text } = view.settings;
  if (audio === "keep" && text === "keep") return "Nothing is scheduled. Everything stays until you delete it.";
  let recordings: string;
  if (audio === "keep") recordings = "Recordings are kept";
  else if (view.nextCount > 0 && view.nextDate) {
    recordings = `${count(view.nextCount, "recording")} ${view.nextCount === 1 ? "goes" : "go"} on ${dayMonth(view.nextDate)}`;
  } else recordings = "No recording is due yet";
  const transcripts = text === "keep" ? "transcripts are kept." : `transcripts after ${periodText(text)}.`;
  return `${recordings}; ${transcripts} Meetings on hold are skipped.`;
}

/** The question before a change that deletes at once; only the non-zero counts are named. */
export function retentionHeading(impact: RetentionImpact): string {
  const parts = [impact.sessions > 0 && count(impact.sessions, "meeting"), impact.recordings > 0 && count(impact.recordings, "recording")].filter(Boolean);
  return `Delete ${parts.join(" and ")} now?`;
}

export function bannerText(storage: StorageView, device: string): string {
  if (storage.sessions === 0) return "Nothing is recorded yet.";
  const audio = storage.audioBytes === 0 ? "no audio kept" : `${formatBytes(storage.audioBytes)} of audio`;
  return `${count(storage.sessions, "meeting")}, ${audio}, all on this ${device}.`;
}

export function storageDescription(storage: StorageView): string {
  const text = `${count(storage.sessions, "meeting")} · ${formatBytes(storage.bytes)}`;
  const copies = storage.keptCopies ?? 0;
  if (copies === 0) return text;
  const which = copies === 1 ? "a copy of a damaged library" : `${copies} copies of a damaged library`;
  return `${text} · ${which} kept: ${formatBytes(storage.keptCopyBytes ?? 0)}`;
}

const isAre = (n: number) => (n === 1 ? "is" : "are");

export function wipeSentences(r: WipeResult): string {
  const out = [
    r.sessionsDeleted === 0
      ? "There were no meetings to delete."
      : `${count(r.sessionsDeleted, "meeting")} deleted with ${r.sessionsDeleted === 1 ? "its recording" : "their recordings"}.`,
  ];
  // Each kind by its own count, so that the sentence says what went.
  const others = [
    r.vocabularyDeleted > 0 && count(r.vocabularyDeleted, "saved word"),
    r.dictationsDeleted > 0 && count(r.dictationsDeleted, "dictation"),
    r.voicesDeleted > 0 && count(r.voicesDeleted, "voice"),
  ].filter((part): part is string => !!part);
  if (others.length > 0) out.push(`Also deleted: ${others.length === 1 ? others[0] : `${others.slice(0, -1).join(", ")} and ${others[others.length - 1]}`}.`);
  if (r.sessionsHeld > 0) out.push(`${count(r.sessionsHeld, "meeting")} on legal hold ${r.sessionsHeld === 1 ? "was" : "were"} kept.`);
  if (r.foldersLeft > 0) out.push(`${count(r.foldersLeft, "folder")} could not be emptied and ${isAre(r.foldersLeft)} still on disk.`);
  if ((r.pagesLeft ?? 0) > 0) out.push("Brisel's window did not answer in time, so its own copies may still hold what was deleted. Brisel asks it again until it answers, also at its next start.");
  return out.join(" ");
}

export const WIPE_PHRASE = "delete everything";

export function wipePhraseMatches(typed: string): boolean {
  return typed.trim().toLowerCase() === WIPE_PHRASE;
}

export function forgetToast(n: number): string {
  if (n === 0) return "There were no voice prints.";
  return n === 1 ? "Forgot 1 voice print." : `Forgot ${n} voice prints.`;
}

export interface TimelineRow {
  id: string;
  title: string;
  startedAt: string;
}

/** The meetings that can go on hold: not listed in holds, newest first. */
export function holdCandidates(timeline: readonly TimelineRow[], holds: readonly HoldEntry[]): TimelineRow[] {
  const listed = new Set(holds.map((h) => h.id));
  return timeline.filter((t) => !listed.has(t.id)).sort((a, b) => (parseDay(b.startedAt)?.getTime() ?? 0) - (parseDay(a.startedAt)?.getTime() ?? 0));
}
