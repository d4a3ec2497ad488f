// The ask bar's texts and the reveal of its answer. Pure.
import { deviceNoun } from "../shell/device";

export const ASK_TIMEOUT_MS = 90_000;
export const ASK_TIMEOUT_TEXT = "The model took too long to answer. Try again, or ask something shorter.";
/** The answer shows two characters every 18 ms. */
export const REVEAL_STEP = 2;
export const REVEAL_MS = 18;

const PROVIDER_NAMES: Record<string, string> = {
  claude: "Claude",
  groq: "Groq",
  openrouter: "OpenRouter",
  openai: "OpenAI",
  "custom-openai": "your OpenAI-compatible server",
};

/** The line above the field when questions leave the device; null for the local providers. */
export function privacyNote(provider: string | null | undefined, device = deviceNoun()): string | null {
  const name = provider ? PROVIDER_NAMES[provider] : undefined;
  // A sentence: "your OpenAI-compatible server" starts it with a capital letter.
  return name ? `${name.charAt(0).toUpperCase()}${name.slice(1)} answers this. Your question and the lines it reads leave this ${device}.` : null;
}

/** How much of `text` shows after the next step from `shown`: never half of a surrogate pair. */
export function nextReveal(text: string, shown: number): number {
  let next = Math.min(text.length, shown + REVEAL_STEP);
  const last = text.charCodeAt(next - 1);
  if (next < text.length && last >= 0xd800 && last <= 0xdbff) next += 1;
  return next;
}

export function askPlaceholder(answered: boolean, allMeetings: boolean): string {
  if (answered) return "Ask something else";
  return allMeetings ? "Ask all your meetings anything" : "Ask this meeting anything";
}

export const askLabel = (allMeetings: boolean) => (allMeetings ? "Ask all your meetings" : "Ask this meeting");
