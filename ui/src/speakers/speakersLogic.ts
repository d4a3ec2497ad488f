// The voices card's texts and its name suggestions, apart from the screen.

export interface ListedVoice {
  id: string;
  name: string;
  named: boolean;
  lines: number;
  share: number;
  sessions: number;
}

const COUNT_WORDS = ["No", "One", "Two", "Three", "Four", "Five", "Six", "Seven", "Eight", "Nine", "Ten"];

/** "No", "One" … "Ten", then digits. */
export function countWord(n: number): string {
  return COUNT_WORDS[n] ?? String(n);
}

export const ALL_MEETINGS_DESCRIPTION = "Name a voice once and it is named in every meeting.";

/** The section's description for one meeting's voices. */
export function meetingDescription(count: number): string {
  return `${countWord(count)} ${count === 1 ? "voice was" : "voices were"} separated on this device. Name one and it is named in every meeting it appears in.`;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** A voice row's grey line: share and lines for one meeting, meetings and lines for all. */
export function voiceRowDescription(voice: ListedVoice, index: number, oneMeeting: boolean): string {
  const lines = plural(voice.lines, "line", "lines");
  if (!oneMeeting) return `${plural(voice.sessions, "meeting", "meetings")} · ${lines}`;
  return `${Math.round(voice.share * 100)}%${index === 0 ? " of talk time" : ""} · ${lines}`;
}

interface Attendee {
  name?: string | null;
  email?: string | null;
}

/**
 * First names from the invitees of both calendars (the first calendar's first), each the name's
 * first word or else the address's part before the at sign; repeats and names a named voice
 * already carries (ignoring case) are dropped.
 */
export function nameSuggestions(attendeeLists: readonly (readonly Attendee[] | null | undefined)[], voices: readonly ListedVoice[]): string[] {
  const taken = new Set(voices.filter((v) => v.named).map((v) => v.name.trim().toLowerCase()));
  const out: string[] = [];
  for (const list of attendeeLists) {
    for (const a of list ?? []) {
      const name = typeof a?.name === "string" ? a.name.trim() : "";
      const source = name || (typeof a?.email === "string" ? a.email.split("@")[0] : "");
      const first = source.trim().split(/\s+/)[0] ?? "";
      if (!first || out.includes(first)) continue;
      out.push(first);
    }
  }
  return out.filter((n) => !taken.has(n.toLowerCase()));
}

/** The unnamed voices, in list order, take the suggestions in order. */
export function pairSuggestions(voices: readonly ListedVoice[], suggestions: readonly string[]): Map<string, string> {
  const pairs = new Map<string, string>();
  let next = 0;
  for (const v of voices) {
    if (v.named) continue;
    if (next >= suggestions.length) break;
    pairs.set(v.id, suggestions[next++]);
  }
  return pairs;
}
