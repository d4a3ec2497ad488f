// First names of the people a kept meeting's calendar event invited, as guesses for naming its
// speakers. Both connected calendars are asked at once; one that fails, or has no matching event,
// adds nothing.
import { invoke as shellInvoke } from "../lib/ipc";

interface Suggestions {
  attendees?: { name?: string | null; email?: string | null }[];
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

function firstWord(text: string): string {
  return text.trim().split(/\s+/)[0] ?? "";
}

export async function attendeeGuesses(meetingId: string, invoke: Invoke = shellInvoke): Promise<string[]> {
  const answers = await Promise.allSettled(
    ["api_get_calendar_attendee_suggestions", "api_get_microsoft_calendar_attendee_suggestions"].map((cmd) =>
      invoke<Suggestions | null>(cmd, { meetingId }),
    ),
  );
  const guesses: string[] = [];
  for (const answer of answers) {
    if (answer.status !== "fulfilled" || !Array.isArray(answer.value?.attendees)) continue;
    for (const a of answer.value.attendees) {
      const name = typeof a?.name === "string" ? a.name.trim() : "";
      const email = typeof a?.email === "string" ? a.email : "";
      const guess = firstWord(name || email.split("@")[0]);
      if (guess && !guesses.includes(guess)) guesses.push(guess);
    }
  }
  return guesses;
}
