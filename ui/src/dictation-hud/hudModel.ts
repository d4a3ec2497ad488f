// The dictation status window's arithmetic: the level meter, the language menu and when the
// meeting badge shows. Plain functions so the page only renders them.
import { languageList } from "../home/languageList";

export const BAR_WEIGHTS = [0.6, 1, 1, 0.6] as const;
/** How much of the way down the level falls per event: it rises at once and falls slowly. */
export const FALL_RATE = 0.35;

export function nextLevel(previous: number, peak: number, rms: number): number {
  const a = Math.sqrt(Math.min(1, Math.max(peak, 1.6 * rms)));
  return a >= previous ? a : previous + (a - previous) * FALL_RATE;
}

export function barValues(level: number): number[] {
  return BAR_WEIGHTS.map((w) => w * level);
}

export function barHeight(value: number): number {
  return Math.max(2, Math.round(20 * value));
}

export interface LanguageOption {
  code: string;
  name: string;
}

export function languageName(code: string): string {
  return languageList.find((l) => l.code === code)?.name ?? code;
}

/** "Auto-detect" first, then the default language and the quick-select ones, each once. */
export function languageOptions(defaultLanguage: string, quickSelect: readonly string[]): LanguageOption[] {
  const options: LanguageOption[] = [{ code: "auto", name: "Auto-detect" }];
  for (const code of [defaultLanguage, ...quickSelect]) {
    if (!code || code === "auto" || options.some((o) => o.code === code)) continue;
    options.push({ code, name: languageName(code) });
  }
  return options;
}

export type MeetingState = "recording" | "finalizing" | "complete" | null;
export type DictationState = "idle" | "holding" | "listening" | "listening-handsfree" | "transcribing" | "error";

export const DICTATION_STATES: readonly DictationState[] = ["idle", "holding", "listening", "listening-handsfree", "transcribing", "error"];

export function isDictationState(value: unknown): value is DictationState {
  return typeof value === "string" && (DICTATION_STATES as readonly string[]).includes(value);
}

/** What the back end says went wrong with a dictation ("dictation-failure"). */
export interface DictationFailure {
  title: string;
  body: string;
}

export function readFailure(payload: unknown): DictationFailure | null {
  if (!payload || typeof payload !== "object") return null;
  const { title, body } = payload as Record<string, unknown>;
  return typeof title === "string" && typeof body === "string" ? { title, body } : null;
}

export function isListening(state: DictationState): boolean {
  return state === "listening" || state === "listening-handsfree";
}

export function badgeVisible(meeting: MeetingState, flash: boolean, hovered: boolean, dictation: DictationState, alwaysShow: boolean): boolean {
  return meeting !== null && (flash || hovered || (dictation === "idle" && !alwaysShow));
}

export const BADGE_LABELS: Record<Exclude<MeetingState, null>, string> = {
  recording: "Meeting recording",
  finalizing: "Finalizing meeting transcript",
  complete: "Meeting transcript ready",
};

export const FLASH_MS = 4000;
export const COMPLETE_CLEAR_MS = 3000;
export const LANGUAGE_KEY = "dictationLanguage";

/** A part of the panel the page paints, in page coordinates, with its corner radius. */
export interface PaintedPart {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

/** Whether a computed background colour paints anything ("transparent" and alpha 0 do not). */
export function paints(background: string): boolean {
  const c = background.replace(/\s+/g, "").toLowerCase();
  if (c === "" || c === "transparent" || c === "none") return false;
  const alpha = /^rgba\([^,]+,[^,]+,[^,]+,([^)]+)\)$/.exec(c) ?? /^rgb\([^/]+\/([^)]+)\)$/.exec(c);
  if (!alpha) return true;
  const a = alpha[1].endsWith("%") ? parseFloat(alpha[1]) / 100 : parseFloat(alpha[1]);
  return !(a <= 0);
}

/** A computed corner radius ("3px", "50%", "999px") in pixels of a box, at most half its shorter side. */
export function cornerRadius(value: string, width: number, height: number): number {
  const shorter = Math.min(width, height);
  const first = value.trim().split(/\s+/)[0] ?? "";
  const r = first.endsWith("%") ? (parseFloat(first) / 100) * shorter : parseFloat(first);
  return Math.max(0, Math.min(Number.isFinite(r) ? r : 0, shorter / 2));
}
