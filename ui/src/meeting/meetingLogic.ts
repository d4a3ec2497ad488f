// The meeting page's rules that do not need a screen: which lines need checking, where gaps stand
// among the lines, which engine transcribes a meeting again, how a correction becomes commands, and
// the clock text of a line.
import { deviceNoun } from "../shell/device";

/** A transcript line of the session view. */
export interface Line {
  id: string;
  t?: number | null;
  text: string;
  speakerId?: string | null;
  speakerName?: string | null;
  confidence?: number | null;
  lowConfidence?: boolean;
  uncertainWord?: string | null;
  edited?: boolean;
}

/** A stretch of the recording that holds no audio. */
export interface Gap {
  t: number;
  duration: number;
  reason: string;
}

export interface Speaker {
  id: string;
  name?: string | null;
}

/** "mm:ss", or "h:mm:ss" from an hour on; empty for no time, a negative or a non-finite one. */
export function clockText(seconds: number | null | undefined): string {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return "";
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const mm = String(Math.floor((s % 3600) / 60)).padStart(2, "0");
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
}

/** A line the user has not corrected and the transcriber was unsure of. */
export function needsChecking(line: Line): boolean {
  return line.lowConfidence === true && line.edited !== true;
}

/** Mostly unreadable: at least three lines, four in five of them needing a check. */
export function isQuiet(lines: readonly Line[]): boolean {
  if (lines.length < 3) return false;
  const checking = lines.filter(needsChecking).length;
  return 5 * checking >= 4 * lines.length;
}

export type TranscriptRow = { kind: "line"; line: Line } | { kind: "gap"; gap: Gap };

const hasTime = (t: number | null | undefined): t is number => typeof t === "number" && Number.isFinite(t);

/**
 * The lines in their order with each gap before the first line starting at or after it; lines
 * without a time do not move gaps, and gaps past the last line follow it.
 */
export function transcriptRows(lines: readonly Line[], gaps: readonly Gap[]): TranscriptRow[] {
  const pending = [...gaps].sort((a, b) => a.t - b.t);
  const rows: TranscriptRow[] = [];
  for (const line of lines) {
    if (hasTime(line.t)) {
      while (pending.length > 0 && line.t >= pending[0].t) rows.push({ kind: "gap", gap: pending.shift()! });
    }
    rows.push({ kind: "line", line });
  }
  for (const gap of pending) rows.push({ kind: "gap", gap });
  return rows;
}

/** "Gap · <length> · <reason>". */
export function gapText(gap: Gap): string {
  const total = Math.max(0, Math.round(gap.duration));
  let length: string;
  if (total < 60) length = `${total} s`;
  else {
    const m = Math.floor(total / 60);
    const s = total % 60;
    length = s === 0 ? `${m} min` : `${m} min ${s}`;
  }
  return `Gap · ${length} · ${gap.reason}`;
}

const WORD_CHAR = /[\p{L}\p{N}]/u;

function wholeWordAt(text: string, word: string, ignoreCase: boolean): number {
  const hay = ignoreCase ? text.toLowerCase() : text;
  const needle = ignoreCase ? word.toLowerCase() : word;
  // Lower-casing can change lengths only for a few letters; those fall back to no match, which
  // leaves the text as it was rather than cutting it at the wrong place.
  if (ignoreCase && (hay.length !== text.length || needle.length !== word.length)) return -1;
  let from = 0;
  for (;;) {
    const at = hay.indexOf(needle, from);
    if (at < 0) return -1;
    const before = at > 0 ? text[at - 1] : "";
    const after = text[at + word.length] ?? "";
    if (!WORD_CHAR.test(before) && !WORD_CHAR.test(after)) return at;
    from = at + 1;
  }
}

/**
 * Replaces the first whole-word occurrence of `word` (exact case first, then any case) by
 * `replacement`; the text stays as it was when the word only occurs inside a longer word.
 */
export function replaceWholeWord(text: string, word: string, replacement: string): string {
  if (!word) return text;
  let at = wholeWordAt(text, word, false);
  if (at < 0) at = wholeWordAt(text, word, true);
  if (at < 0) return text;
  return text.slice(0, at) + replacement + text.slice(at + word.length);
}

/** The label of a transcription provider in "Transcribe again". */
export function engineLabel(provider: string | null | undefined): string {
  if (!provider) return "the current engine";
  if (provider === "localWhisper") return "Whisper";
  if (provider === "parakeet") return "Parakeet";
  if (provider === "tolmar") return "tolmar (Danish)";
  return provider;
}

export interface EngineChoice {
  provider: string | null;
  language: string | null;
  label: string;
  note: string | null;
}

export const DANISH_MISSING_NOTE = `tolmar, the Danish model, is not installed on this ${deviceNoun()}. Add it under Settings, Models, to transcribe Danish much more accurately.`;
export const TOLMAR_DANISH_ONLY_NOTE = "tolmar only hears Danish, so this language is transcribed with Whisper.";

/** Which engine transcribes the meeting again for the chosen language. */
export function retranscribeEngineFor(
  language: string | null | undefined,
  provider: string | null | undefined,
  danishInstalled: boolean,
): EngineChoice {
  const configured = provider ?? null;
  if (language === "da") {
    if (configured === "tolmar" || danishInstalled) return { provider: "tolmar", language: null, label: engineLabel("tolmar"), note: null };
    return {
      provider: configured,
      language: configured === "localWhisper" ? "da" : null,
      label: engineLabel(configured),
      note: DANISH_MISSING_NOTE,
    };
  }
  if (!language || language === "auto" || language === "auto-translate") {
    return { provider: configured, language: null, label: engineLabel(configured), note: null };
  }
  if (configured === "tolmar") return { provider: "localWhisper", language, label: "Whisper", note: TOLMAR_DANISH_ONLY_NOTE };
  return { provider: configured, language: configured === "localWhisper" ? language : null, label: engineLabel(configured), note: null };
}

/** What the user set in the correction dialog. */
export interface Correction {
  text: string;
  speakerId: string | null;
  everyLineFromVoice: boolean;
  /** The switch's value when an option was picked; undefined otherwise. */
  addToVocabulary?: boolean;
}

export interface CorrectionTarget {
  lineId: string;
  speakerId?: string | null;
  text: string;
}

export type CorrectionStep =
  | { kind: "renameSpeaker"; speakerId: string; displayName: string }
  | { kind: "editLine"; lineId: string; text: string | null; speakerId: string | null; addToVocabulary?: boolean };

/**
 * The commands a correction turns into, in order. Renaming the voice everywhere needs a name to
 * give it: a chosen speaker without one is kept on this line alone, so the choice is never lost.
 */
export function correctionSteps(target: CorrectionTarget, correction: Correction, speakers: readonly Speaker[]): CorrectionStep[] {
  const newText = correction.text.trim();
  const textChanged = newText !== "" && newText !== target.text.trim();
  const speakerChanged = !!correction.speakerId && correction.speakerId !== (target.speakerId ?? null);
  const vocabulary = textChanged && correction.addToVocabulary !== undefined ? { addToVocabulary: correction.addToVocabulary } : {};
  const steps: CorrectionStep[] = [];
  if (speakerChanged && correction.everyLineFromVoice && target.speakerId) {
    const chosenName = speakers.find((s) => s.id === correction.speakerId)?.name?.trim();
    if (chosenName) {
      steps.push({ kind: "renameSpeaker", speakerId: target.speakerId, displayName: chosenName });
      if (textChanged) steps.push({ kind: "editLine", lineId: target.lineId, text: newText, speakerId: null, ...vocabulary });
      return steps;
    }
  }
  if (textChanged || speakerChanged) {
    steps.push({
      kind: "editLine",
      lineId: target.lineId,
      text: textChanged ? newText : null,
      speakerId: speakerChanged ? correction.speakerId : null,
      ...vocabulary,
    });
  }
  return steps;
}

/** The first three distinct non-empty trimmed options of a line's suggestions. */
export function suggestionOptions(options: readonly unknown[] | null | undefined): string[] {
  const out: string[] = [];
  for (const o of options ?? []) {
    const t = typeof o === "string" ? o.trim() : "";
    if (t && !out.includes(t)) out.push(t);
    if (out.length === 3) break;
  }
  return out;
}

/** The low-confidence box's text in the correction dialog. */
export function lowConfidenceText(confidence: number | null | undefined, heard: string | null, hasOptions: boolean, picked: boolean): string {
  if (picked) return "Corrected by you.";
  const p = typeof confidence === "number" && Number.isFinite(confidence) ? Math.min(100, Math.max(0, Math.round(confidence * 100))) : null;
  let text = p === null ? "Low confidence." : `Low confidence · ${p}%.`;
  if (heard) text += ` It heard “${heard}”.`;
  if (hasOptions) text += " Did it mean one of these?";
  return text;
}

/** The tab a `tab` query value opens. */
export type MeetingTab = "outcome" | "transcript" | "notes";
export function tabFromQuery(value: string | null): MeetingTab {
  return value === "transcript" || value === "notes" ? value : "outcome";
}

/** What the page says when the window's own copies were not confirmed gone (the delete's `pagesLeft`). */
export const DELETE_PAGES_LEFT =
  "Brisel's window did not answer in time, so its own copies may still hold the meeting. Brisel asks it again until it answers, also at its next start.";

/** What the page says when a deleted meeting left something on disk (the delete's `stayed`). */
export function stayedNotice(stayed: readonly string[]): { title: string; description: string } {
  const one = stayed.length === 1;
  return {
    title: "The meeting is deleted, but some of its files stayed",
    description: `${stayed.join(", ")} ${one ? "holds" : "hold"} files Brisel did not make, or could not be removed. Delete ${one ? "it" : "them"} yourself if you no longer need ${one ? "it" : "them"}.`,
  };
}
