// The Remove a person page's sentences: who can be picked, what a search found, what the action
// and its confirmation say, and what a receipt reads. No name is ever part of a receipt sentence.
import { format } from "date-fns";
import { count, parseDay } from "./privacyText";

export const NEUTRAL = "a neutral speaker";
export const OWN_VOICE_ID = "speaker-me";
export const MIN_NAME = 2;

export type EraseMode = "replace" | "removeLines" | "deleteSessions";

export interface Voice {
  id: string;
  name: string;
  named: boolean;
  sessions: number;
}

export interface ErasureMatch {
  meetingId: string;
  title: string;
  startedAt: string;
  lineCount: number;
  mentionCount: number;
  held: boolean;
}

export interface ErasureResult {
  query: string;
  matches: ErasureMatch[];
  totalLines: number;
  voicePrints: number;
  otherMentions: number;
}

export interface Receipt {
  id: string;
  appliedAt: string;
  mode: EraseMode;
  sessionsActed: number;
  linesRemoved: number;
  mentionsReplaced: number;
  outcomesQueued: number;
  outcomesBlanked: number;
  voicePrintsDeleted: number;
  otherRecordsScrubbed: number;
  complete: boolean;
  skippedHeld: { title: string }[];
  /**
   * Folders that stayed: a folder of the request's meetings another meeting needs, or a copy of a
   * library that could not be opened which still holds the name (never deleted for the user).
   */
  foldersLeft?: number;
  /** Tags naming the person that a meeting on legal hold still carries. */
  tagsKept?: number;
  /** Send rules that ended with the tags naming the person that the request deleted. */
  rulesEnded?: number;
  /** The window did not answer in time whether it dropped its own copies of the meetings. */
  pagesLeft?: number;
}

/** A request whose window did not answer whether it dropped its own copies of the meetings. */
export const PAGES_LEFT = "Brisel's window did not answer in time, so its own copies may still hold the name. Brisel asks it again until it answers, also at its next start.";

/** Shown while a recording or an import runs: it becomes a meeting only when it ends. */
export const IN_PROGRESS_NOTE = "A recording or import in progress cannot be included. Wait until it ends, then remove the person.";

export interface Counts {
  matched: number;
  sessions: number;
  lines: number;
  held: number;
  voicePrints: number;
  otherRecords: number;
}

/** Named voices other than the user's own whose trimmed name has two characters or more. */
export function offeredVoices(voices: readonly Voice[]): Voice[] {
  return voices.filter((v) => v.named && v.id !== OWN_VOICE_ID && v.name.trim().length >= MIN_NAME);
}

export function countsOf(r: ErasureResult): Counts {
  const acted = r.matches.filter((m) => !m.held);
  return {
    matched: r.matches.length,
    sessions: acted.length,
    lines: acted.reduce((sum, m) => sum + m.lineCount, 0),
    held: r.matches.length - acted.length,
    voicePrints: r.voicePrints,
    otherRecords: r.otherMentions,
  };
}

const meetings = (n: number) => count(n, "meeting");
const isAre = (n: number) => (n === 1 ? "is" : "are");

/** The status line; `result` is the answer for the current name, or null while none has come. */
export function statusLine(name: string, result: ErasureResult | null): string {
  const trimmed = name.trim();
  if (trimmed.length === 0) return "Type a name to see where it appears.";
  if (trimmed.length < MIN_NAME) return "Type at least two characters of the name.";
  if (!result) return "Searching…";
  if (result.matches.length === 0 && result.voicePrints === 0 && result.otherMentions === 0) return "No one by that name appears.";
  const parts = [result.query, result.matches.length === 0 ? "no meetings" : meetings(result.matches.length), count(result.totalLines, "line"), count(result.voicePrints, "voice print")];
  if (result.otherMentions > 0) parts.push(count(result.otherMentions, "other record"));
  return parts.join(" · ");
}

export function actionLabel(mode: EraseMode, c: Counts): string {
  if (c.sessions === 0) return "Clean up the other records";
  if (mode === "replace") return `Replace the name in ${meetings(c.sessions)}`;
  if (mode === "removeLines") return `Remove their lines from ${meetings(c.sessions)}`;
  return `Delete ${meetings(c.sessions)}`;
}

export function actionEnabled(c: Counts | null): boolean {
  return !!c && (c.sessions > 0 || c.voicePrints > 0 || c.otherRecords > 0);
}

export function deleteModeDescription(matched: number): string {
  if (matched === 0) return "Every meeting they appear in is deleted, recordings included.";
  if (matched === 1) return "The meeting they appear in is deleted, recordings included.";
  return `All ${matched} meetings they appear in are deleted, recordings included.`;
}

export function holdFootnote(c: Counts): string {
  return c.held === 0
    ? "Nothing is on hold, so every match will be acted on."
    : `${meetings(c.held)} on hold will be skipped and listed in the receipt. A legal hold outranks a deletion request.`;
}

export function confirmationTail(c: Counts): string {
  let tail = "";
  if (c.voicePrints > 0) tail += ` ${count(c.voicePrints, "voice print")} ${isAre(c.voicePrints)} deleted.`;
  if (c.otherRecords > 0) tail += ` ${count(c.otherRecords, "other record")} outside meetings ${isAre(c.otherRecords)} cleaned.`;
  if (c.held > 0) tail += ` ${meetings(c.held)} on hold ${isAre(c.held)} skipped.`;
  return `${tail} This cannot be undone.`;
}

export function confirmation(mode: EraseMode, name: string, c: Counts): { heading: string; body: string } {
  const m = meetings(c.sessions);
  const tail = confirmationTail(c);
  if (mode === "replace") return { heading: "Replace the name?", body: `${name} becomes ${NEUTRAL} in ${m}.${tail}` };
  if (mode === "removeLines") {
    return { heading: `Remove ${count(c.lines, "line")}?`, body: `Everything ${name} said in ${m} leaves the transcripts, and the outcomes are rewritten.${tail}` };
  }
  const subject = c.sessions === 1 ? "The meeting" : `The ${c.sessions} meetings`;
  return {
    heading: `Delete ${m}?`,
    body: `${subject} ${name} appears in, with recordings, transcripts and outcomes, ${isAre(c.sessions)} deleted.${tail} Anything already sent stays where it went.`,
  };
}

const capitalised = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

export function receiptSentence(r: Receipt): string {
  const prints = r.voicePrintsDeleted === 1 ? "voice print deleted" : `${r.voicePrintsDeleted} voice prints deleted`;
  let first: string;
  if (r.mode === "replace") {
    if (r.sessionsActed > 0) first = `Name replaced with ${NEUTRAL} in ${meetings(r.sessionsActed)}${r.voicePrintsDeleted > 0 ? `; ${prints}` : ""}`;
    else first = r.voicePrintsDeleted > 0 ? capitalised(prints) : "Nothing was changed";
  } else if (r.mode === "removeLines") {
    first = `${count(r.linesRemoved, "line")} removed from ${meetings(r.sessionsActed)}`;
    if (r.outcomesQueued > 0) first += `; ${count(r.outcomesQueued, "outcome")} queued for rewriting`;
  } else {
    first = r.sessionsActed === 1 ? "1 meeting and its recording deleted" : `${meetings(r.sessionsActed)} and their recordings deleted`;
  }
  const out = [`${first}.`];
  if (r.mode !== "replace" && r.voicePrintsDeleted > 0) out.push(`${capitalised(prints)}.`);
  if (r.otherRecordsScrubbed > 0) out.push(`${count(r.otherRecordsScrubbed, "other record")} outside meetings cleaned.`);
  const skipped = r.skippedHeld?.length ?? 0;
  if (skipped > 0) out.push(`${meetings(skipped)} skipped — on legal hold.`);
  if (r.outcomesBlanked > 0) out.push(`${count(r.outcomesBlanked, "outcome")} could not be rewritten and ${r.outcomesBlanked === 1 ? "was" : "were"} cleared.`);
  const kept = r.foldersLeft ?? 0;
  if (kept > 0) {
    const copies = '("meeting_minutes-damaged-…" in the data folder), which Brisel never deletes for you';
    out.push(
      kept === 1
        ? `1 folder was kept: another meeting needs it, or it is a saved copy of a library that could not be opened ${copies}.`
        : `${kept} folders were kept: other meetings need them, or they are saved copies of a library that could not be opened ${copies}.`,
    );
  }
  const rules = r.rulesEnded ?? 0;
  if (rules > 0) out.push(rules === 1 ? "1 send rule on a tag naming them ended." : `${rules} send rules on tags naming them ended.`);
  const tags = r.tagsKept ?? 0;
  if (tags > 0) {
    out.push(tags === 1 ? "1 tag naming them was kept: a meeting on legal hold carries it." : `${tags} tags naming them were kept: meetings on legal hold carry them.`);
  }
  if ((r.pagesLeft ?? 0) > 0) out.push(PAGES_LEFT);
  if (!r.complete) out.push("Not finished: run the request again to finish it.");
  return out.join(" ");
}

export const RECEIPT_TITLES: Record<EraseMode, string> = { replace: "Name replaced", removeLines: "Lines removed", deleteSessions: "Meetings deleted" };

/** "5 Mar · 14:07". */
export function receiptTime(appliedAt: string): string {
  const d = parseDay(appliedAt);
  return d ? format(d, "d MMM · HH:mm") : "";
}
