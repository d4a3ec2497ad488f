// The vocabulary ("Words it should know") as the Language page keeps it: entries sorted by term
// ignoring case and accents, and the rules a typed word must meet before it may be saved.

export interface VocabularyEntry {
  id: string;
  term: string;
}

/** Trimmed, with every run of white space reduced to one space. */
export function normalizeTerm(text: string): string {
  return text.trim().replace(/\s+/g, " ");
}

const sameTerm = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

export function sortEntries(entries: readonly VocabularyEntry[]): VocabularyEntry[] {
  return [...entries].sort((a, b) => a.term.localeCompare(b.term, undefined, { sensitivity: "base" }));
}

/** Whether another entry already holds this word (ignoring case). */
export function isDuplicate(text: string, entries: readonly VocabularyEntry[], editing: VocabularyEntry | null): boolean {
  const term = normalizeTerm(text);
  return entries.some((e) => e.id !== editing?.id && sameTerm(normalizeTerm(e.term), term));
}

export function canSave(text: string, entries: readonly VocabularyEntry[], editing: VocabularyEntry | null): boolean {
  const term = normalizeTerm(text);
  if (term === "" || isDuplicate(term, entries, editing)) return false;
  return !editing || term !== editing.term;
}

/** The list after an add: the answer replaces an entry with its id or its word. */
export function withAdded(entries: readonly VocabularyEntry[], added: VocabularyEntry): VocabularyEntry[] {
  const term = normalizeTerm(added.term);
  return sortEntries([...entries.filter((e) => e.id !== added.id && normalizeTerm(e.term) !== term), added]);
}

/** The list after a rename: the entry takes the new word and another entry with that word goes. */
export function withRenamed(entries: readonly VocabularyEntry[], id: string, term: string): VocabularyEntry[] {
  return sortEntries(entries.filter((e) => e.id === id || e.term !== term).map((e) => (e.id === id ? { ...e, term } : e)));
}

export function toEntries(answer: unknown): VocabularyEntry[] {
  if (!Array.isArray(answer)) return [];
  return sortEntries(
    answer
      .filter((e): e is { id: unknown; term: unknown } => !!e && typeof e === "object")
      .filter((e) => (typeof e.id === "string" || typeof e.id === "number") && typeof e.term === "string")
      .map((e) => ({ id: String(e.id), term: e.term as string })),
  );
}
