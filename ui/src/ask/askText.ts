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

/** A failed question as the user reads it, and whether the model settings are where it is mended. */
export interface AskFailure {
  text: string;
  toSettings: boolean;
}

const WRITER_FAILURES: readonly [RegExp, (m: RegExpMatchArray) => string][] = [
  // The transport never reached the writer (refused, no route, no such host, TLS).
  [/^Failed to send (?:retry )?request to LLM:/, () => "The writer could not be reached. Check that it is running and that its address in the model settings is right."],
  [/^LLM (?:retry )?request timed out/, () => "The writer took too long to answer. Try again, or choose another writer in the model settings."],
  [/^LLM API request failed with status (?:401|403)\b/, () => "The writer refused its key. Check the key in the model settings."],
  [/^LLM API request failed with status (\d{3}(?: [A-Za-z ]+)?)/, (m) => `The writer answered with an error (${m[1].trim()}). Check its model in the model settings.`],
  // The back end's own sentences that already say what to do in the settings.
  [/^(?:No summary model is set up|API key not found for|The on-device model isn't downloaded yet|Custom OpenAI provider selected)/, (m) => m.input ?? ""],
];

/**
 * What a failed question says: a writer that could not be reached, answered too late, refused its
 * key or answered with an error says so in plain words and leads to the model settings; anything
 * else is the back end's own text.
 */
export function askFailure(error: string): AskFailure {
  for (const [pattern, say] of WRITER_FAILURES) {
    const m = error.match(pattern);
    if (m) return { text: say(m), toSettings: true };
  }
  return { text: error, toSettings: false };
}
