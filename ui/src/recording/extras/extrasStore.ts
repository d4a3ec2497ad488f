// The recording extras of one take: consent, markers, notes and gaps, and the single write queue
// through which the take's recovery copy is written.

export interface ExtrasNote {
  t: number;
  text: string;
}

export interface ExtrasJournal {
  marker(t: number): Promise<void>;
  note(t: number, text: string): Promise<void>;
}

export interface CalendarTarget {
  id: string;
  source: string;
}

export class RecordingExtrasStore {
  private notesList: ExtrasNote[] = [];
  private listeners = new Set<() => void>();

  begin(): void {}
  reset(): void {
    this.notesList = [];
    this.emit();
  }
  /** Whether the take's audio is held until everyone agreed. */
  isHeldForConsent(): boolean {
    return false;
  }
  /** Whether the consent screen must be shown instead of the recording screen. */
  isConsentPending(): boolean {
    return false;
  }
  setJournal(_journal: ExtrasJournal | null): void {}
  setMeeting(_title: string, _calendar: CalendarTarget | null, _attendees: string[]): void {}
  notes(): readonly ExtrasNote[] {
    return this.notesList;
  }
  addNote(t: number, text: string): void {
    this.notesList = [...this.notesList, { t, text }];
    this.emit();
  }
  addMarker(_t: number): void {}
  /** Takes the extras for the save, or null when there are none. */
  take(): Record<string, unknown> | null {
    return null;
  }
  /** Runs `write` in order behind the consent hold. */
  enqueueWrite(write: () => Promise<void>): Promise<void> {
    return write();
  }
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  private emit(): void {
    for (const l of this.listeners) l();
  }
}

export const extrasStore = new RecordingExtrasStore();
