// The outcome tab's rules that do not need a screen: the date line and the recap, the Send menu's
// rows, the invite names and the one speaker guess, and the uncertain-word prompt.
import { format } from "date-fns";
import { failureDetail } from "../home/processingText";
import { clockText, needsChecking, replaceWholeWord, type Line } from "./meetingLogic";

export interface Outcome {
  /** The job record's status in lower case; the back end answers "none" for a meeting without one. */
  status?: "none" | "pending" | "completed" | "failed" | "cancelled" | null;
  error?: string | null;
  summary?: string | null;
  decisions?: { text: string }[];
  actions?: { text: string; owner?: string | null }[];
}

export function hasContent(outcome: Outcome | null | undefined): boolean {
  if (!outcome) return false;
  return !!outcome.summary || (outcome.decisions?.length ?? 0) > 0 || (outcome.actions?.length ?? 0) > 0;
}

/** "Tuesday 3 March · 42 min": the start as weekday, day and month, then the length when known. */
export function dateLine(startedAt: string | null | undefined, duration: number | null | undefined): string {
  const start = startedAt ? new Date(startedAt) : null;
  let line = start && !Number.isNaN(start.getTime()) ? format(start, "EEEE d MMMM") : "";
  if (typeof duration === "number" && duration > 0) line += ` · ${Math.max(1, Math.round(duration / 60))} min`;
  return line;
}

/** The text Copy puts on the clipboard. */
export function outcomeRecap(
  session: { title: string; startedAt?: string | null; duration?: number | null; outcome?: Outcome | null },
  done: ReadonlySet<number>,
): string {
  const outcome = session.outcome ?? {};
  const lines = [session.title, dateLine(session.startedAt, session.duration)];
  const summary = (outcome.summary ?? "").trim();
  if (summary) lines.push("", summary);
  const decisions = outcome.decisions ?? [];
  if (decisions.length > 0) lines.push("", "Decided", ...decisions.map((d) => `- ${d.text}`));
  const actions = outcome.actions ?? [];
  if (actions.length > 0) {
    lines.push("", "To do");
    actions.forEach((a, i) => lines.push(`- [${done.has(i) ? "x" : " "}] ${a.text}${a.owner ? ` · ${a.owner}` : ""}`));
  }
  return lines.join("\n");
}

/** Per meeting, the ticked action indexes; an unreadable value counts as none. */
export const doneKey = (meetingId: string) => `brisel.actions-done.${meetingId}`;
export const declinedKey = (meetingId: string) => `brisel.speaker-guess-declined.${meetingId}`;

export function readDone(meetingId: string): Set<number> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(doneKey(meetingId)) ?? "[]");
    return new Set(Array.isArray(parsed) ? parsed.filter((n): n is number => typeof n === "number") : []);
  } catch {
    return new Set();
  }
}

export function writeDone(meetingId: string, done: ReadonlySet<number>): void {
  try {
    localStorage.setItem(doneKey(meetingId), JSON.stringify([...done].sort((a, b) => a - b)));
  } catch (e) {
    console.warn("[Meeting] Could not keep the ticked actions:", e);
  }
}

export interface Destination {
  id: string;
  name: string;
  url: string;
  enabled: boolean;
  auto_tag?: string | null;
}

export interface SendRow {
  key: string;
  kind: "mail" | "destination" | "pdf" | "docx" | "copy";
  label: string;
  sub: string;
  destination?: Destination;
}

function hostOf(url: string): string {
  try {
    return new URL(url).host || url;
  } catch {
    return url;
  }
}

const named = (d: Destination, word: string) => d.name.toLowerCase().includes(word);

/** The Send menu's rows: Mail, the enabled destinations (Notion, then Slack, then the rest), PDF, Word, Copy. */
export function sendRows(destinations: readonly Destination[], hasConsent: boolean): SendRow[] {
  const enabled = destinations.filter((d) => d.enabled);
  const notion = enabled.filter((d) => named(d, "notion"));
  const slack = enabled.filter((d) => !named(d, "notion") && named(d, "slack"));
  const rest = enabled.filter((d) => !named(d, "notion") && !named(d, "slack"));
  return [
    { key: "mail", kind: "mail", label: "Mail", sub: "recap" },
    ...[...notion, ...slack, ...rest].map(
      (d): SendRow => ({ key: `destination-${d.id}`, kind: "destination", label: d.name, sub: hostOf(d.url), destination: d }),
    ),
    { key: "pdf", kind: "pdf", label: "PDF", sub: hasConsent ? "consent record" : "" },
    { key: "docx", kind: "docx", label: "Word", sub: "" },
    { key: "copy", kind: "copy", label: "Copy", sub: "text" },
  ];
}

/** "Add a destination" shows while no enabled destination is a Notion or Slack one. */
export function showAddDestination(destinations: readonly Destination[]): boolean {
  return !destinations.some((d) => d.enabled && (named(d, "notion") || named(d, "slack")));
}

const SELF_WORDS = new Set(["you", "me", "myself", "i"]);

/** Invite names without blanks, removed people, the user's own words and repeats (ignoring case). */
export function cleanInviteNames(names: readonly unknown[]): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const raw of names) {
    const name = typeof raw === "string" ? raw.trim() : "";
    if (!name || name.includes("[removed]") || SELF_WORDS.has(name.toLowerCase())) continue;
    const key = name.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(name);
  }
  return out;
}

export interface Voice {
  id: string;
  name: string;
  named: boolean;
  share: number;
}

export const MY_VOICE = "speaker-me";

/** The one name to ask about, or null: two speakers, one the user's, the other unnamed, one invitee. */
export function speakerGuess(voices: readonly Voice[], inviteNames: readonly string[], declined: string | null): { voice: Voice; name: string } | null {
  if (voices.length !== 2 || !voices.some((v) => v.id === MY_VOICE)) return null;
  const other = voices.find((v) => v.id !== MY_VOICE);
  if (!other || other.named || inviteNames.length !== 1) return null;
  const name = inviteNames[0];
  if (voices.some((v) => v.name.toLowerCase() === name.toLowerCase())) return null;
  if (declined === name) return null;
  return { voice: other, name };
}

/** The badge text of a voice chip. */
export function voiceBadge(voice: Pick<Voice, "name" | "named">): string {
  if (voice.named) return voice.name.charAt(0).toUpperCase();
  return voice.name.replace(/^Speaker/, "").replace(/\s+/g, "").slice(0, 2);
}

export const sharePercent = (share: number) => Math.min(100, Math.max(0, Math.round((Number.isFinite(share) ? share : 0) * 100)));

/** The line the uncertain-word prompt asks about: the least confident line needing a check. */
export function uncertainCandidate(lines: readonly Line[]): Line | null {
  let best: Line | null = null;
  let bestConfidence = Infinity;
  for (const line of lines) {
    if (!needsChecking(line) || !line.uncertainWord?.trim()) continue;
    const c = typeof line.confidence === "number" ? line.confidence : Infinity;
    if (best === null || c < bestConfidence) {
      best = line;
      bestConfidence = c;
    }
  }
  return best;
}

/** "name" for a capitalised word that does not open its line; "word" otherwise. */
export function uncertainWordKind(line: Pick<Line, "text" | "uncertainWord">): "name" | "word" {
  const word = line.uncertainWord ?? "";
  const first = word.charAt(0);
  const capital = first !== "" && first === first.toUpperCase() && first !== first.toLowerCase();
  const opens = line.text.trimStart().toLowerCase().startsWith(word.toLowerCase());
  return capital && !opens ? "name" : "word";
}

/** The prompt's question. */
export function uncertainWordPrompt(line: Line): string {
  const at = typeof line.t === "number" && line.t >= 0 ? ` at ${clockText(line.t)}` : "";
  return `One ${uncertainWordKind(line)} I was not sure about${at}. Did you mean`;
}

/**
 * The lines an option corrects: every line needing a check with the candidate's uncertain word;
 * the candidate line also matches the heard word. Only lines whose text changed are answered.
 */
export function applyUncertainOption(
  lines: readonly Line[],
  candidate: Line,
  heard: string | null,
  option: string,
): { lineId: string; text: string }[] {
  const key = (candidate.uncertainWord ?? "").trim().toLowerCase();
  const out: { lineId: string; text: string }[] = [];
  for (const line of lines) {
    if (!needsChecking(line) || (line.uncertainWord ?? "").trim().toLowerCase() !== key) continue;
    let text = replaceWholeWord(line.text, line.uncertainWord ?? "", option);
    if (text === line.text && line.id === candidate.id && heard) text = replaceWholeWord(line.text, heard, option);
    if (text !== line.text) out.push({ lineId: line.id, text });
  }
  return out;
}

// A speaker model that could not be fetched: the download's own texts name the address and the
// HTTP library's words ("HTTP status 404 Not Found for url (…)", "error sending request for url
// (…)", "The file at https://… is empty"), which tell the reader nothing they can act on. Only a
// download puts an address in a separation's failure.
const MODEL_FETCH_FAILURE = /https?:\/\/|for url \(|error sending request|HTTP status \d|failed to download speaker|could not resolve host|couldn't resolve host/i;

/** The notice of a speaker separation that failed, in words the reader can act on. */
export function separationFailureText(error: string | null | undefined): string {
  if (error && MODEL_FETCH_FAILURE.test(error)) {
    return "Speakers were not separated: the speaker models could not be fetched. Brisel needs a connection once to fetch them.";
  }
  return `Speakers were not separated${failureDetail(error)}.`;
}
