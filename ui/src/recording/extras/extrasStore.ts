// The recording extras of one take: consent, markers, notes and gaps, and the single write queue
// through which the take's page-side writes (its recovery copy) reach the web view's storage.
//
// What must stay true: while the back end holds a take's audio for consent, nothing of that take
// is written on the page side either. Writes made meanwhile wait in memory, run in order when
// consent is confirmed, and are dropped when the take is discarded. Notes, markers and the consent
// record also reach the back end's journal as they are made, so a reload of the pages loses none
// of them: a page that comes back to a running take fills the store again from there.

export interface ExtrasNote {
  t: number;
  text: string;
}

export interface ExtrasGap {
  t: number;
  duration: number;
  reason: string;
}

export interface ConsentParticipant {
  name: string;
  agreed: boolean;
}

export interface ConsentRecord {
  announcedAt: string;
  region: string;
  language: string;
  wording: string;
  strict: boolean;
  participants: ConsentParticipant[];
}

export interface ConsentSettings {
  region: string;
  strict: boolean;
  language: string;
  source: string;
}

/** What is saved with a meeting besides its lines. */
export interface RecordingExtras {
  consent: ConsentRecord | null;
  markers: { t: number }[];
  notes: ExtrasNote[];
  gaps: ExtrasGap[];
}

/** Extras with nothing in them: what a save sends when only the back end's journal holds any. */
export const NO_EXTRAS: RecordingExtras = { consent: null, markers: [], notes: [], gaps: [] };

export interface ExtrasJournal {
  marker(t: number): Promise<void>;
  note(t: number, text: string): Promise<void>;
  consent(record: ConsentRecord): Promise<void>;
}

export interface CalendarTarget {
  id: string;
  source: string;
}

export interface ExtrasState {
  calendarEvent: CalendarTarget | null;
  calendarAttendees: readonly string[];
  consentPending: boolean;
  consent: ConsentRecord | null;
  participants: readonly ConsentParticipant[];
  consentSettings: ConsentSettings | null;
  markers: readonly number[];
  notes: readonly ExtrasNote[];
  gaps: readonly ExtrasGap[];
  heldForConsent: boolean;
}

type Write = () => Promise<void>;

interface HeldWrite {
  write: Write;
  settle: () => void;
}

const initialState = (keep: Partial<ExtrasState> = {}): ExtrasState => ({
  calendarEvent: null,
  calendarAttendees: [],
  consentPending: false,
  consent: null,
  participants: [],
  consentSettings: null,
  markers: [],
  notes: [],
  gaps: [],
  heldForConsent: false,
  ...keep,
});

/** A name as the list keeps it: trimmed, with single spaces. */
const cleanName = (name: string) => name.trim().replace(/\s+/g, " ");
/** Names are the same person when they match ignoring case. */
const foldName = (name: string) => cleanName(name).toLocaleLowerCase();

function withParticipant(list: readonly ConsentParticipant[], name: string): readonly ConsentParticipant[] {
  const clean = cleanName(name);
  if (clean === "" || list.some((p) => foldName(p.name) === foldName(clean))) return list;
  return [...list, { name: clean, agreed: false }];
}

export class RecordingExtrasStore {
  private state: ExtrasState = initialState();
  private readonly listeners = new Set<() => void>();
  private journal: ExtrasJournal | null = null;
  /** The tail of the running queue: each write starts after the one before has settled. */
  private tail: Promise<void> = Promise.resolve();
  /** Writes set aside while the take is held; `reset` drops them. */
  private held: HeldWrite[] = [];

  get(): ExtrasState {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /**
   * A take starts. The consent settings, the hold (armed before the start command) and the
   * calendar event chosen for this take are kept; everything the last take collected goes.
   */
  begin(): void {
    const { consentSettings, heldForConsent, calendarEvent, calendarAttendees } = this.state;
    // Every take waits for the consent step, which confirms or skips it.
    this.set(initialState({ consentSettings, heldForConsent, calendarEvent, calendarAttendees, consentPending: true }));
  }

  /** Back to the initial values, keeping the consent settings; writes held for consent are dropped. */
  reset(): void {
    this.dropHeld();
    this.set(initialState({ consentSettings: this.state.consentSettings }));
  }

  /** Whether the take's audio is held until everyone agreed. */
  isHeldForConsent(): boolean {
    return this.state.heldForConsent;
  }

  /** Whether the consent screen must be shown instead of the recording screen. */
  isConsentPending(): boolean {
    return this.state.consentPending;
  }

  holdForConsent(flag: boolean): void {
    this.set({ ...this.state, heldForConsent: flag });
  }

  setConsentSettings(settings: ConsentSettings | null): void {
    this.set({ ...this.state, consentSettings: settings });
  }

  /** Consent given: the record is kept (and journaled) and the writes that waited for it run, in order. */
  confirmConsent(record: ConsentRecord): void {
    this.set({ ...this.state, consentPending: false, consent: record, participants: [], heldForConsent: false });
    void this.journal?.consent(record).catch((e) => console.error("[recording] consent not journaled:", e));
    const waiting = this.held;
    this.held = [];
    for (const { write, settle } of waiting) void this.run(write).then(settle);
  }

  skipConsent(): void {
    this.set({ ...this.state, consentPending: false, consent: null, participants: [], heldForConsent: false });
  }

  /** Adds someone in the room, not yet agreed; a blank name or one already listed (any case) changes nothing. */
  addParticipant(name: string): void {
    const next = withParticipant(this.state.participants, name);
    if (next !== this.state.participants) this.set({ ...this.state, participants: next });
  }

  removeParticipant(name: string): void {
    const key = foldName(name);
    this.set({ ...this.state, participants: this.state.participants.filter((p) => foldName(p.name) !== key) });
  }

  toggleParticipant(name: string): void {
    const key = foldName(name);
    this.set({
      ...this.state,
      participants: this.state.participants.map((p) => (foldName(p.name) === key ? { ...p, agreed: !p.agreed } : p)),
    });
  }

  /** Everyone back to "not agreed" (the rules changed under them). */
  clearAgreements(): void {
    this.set({ ...this.state, participants: this.state.participants.map((p) => ({ ...p, agreed: false })) });
  }

  /** Fills an empty list with `names` (as `addParticipant` would); a list with anyone in it is kept. */
  seedParticipants(names: readonly string[]): void {
    if (this.state.participants.length > 0) return;
    const next = names.reduce(withParticipant, this.state.participants);
    if (next !== this.state.participants) this.set({ ...this.state, participants: next });
  }

  setJournal(journal: ExtrasJournal | null): void {
    this.journal = journal;
  }

  setCalendarEvent(event: CalendarTarget | null, attendees: readonly string[]): void {
    this.set({ ...this.state, calendarEvent: event, calendarAttendees: [...attendees] });
  }

  /** The start flow's meeting: its calendar event and attendees (the title lives in the transcript buffer). */
  setMeeting(_title: string, calendar: CalendarTarget | null, attendees: string[]): void {
    this.setCalendarEvent(calendar, attendees);
  }

  notes(): readonly ExtrasNote[] {
    return this.state.notes;
  }

  /** A typed note: kept here for the save and journaled to the back end, which keeps it if the page dies. */
  addNote(t: number, text: string): void {
    const trimmed = text.trim();
    if (trimmed === "") return;
    this.set({ ...this.state, notes: [...this.state.notes, { t, text: trimmed }] });
    void this.journal?.note(t, trimmed).catch((e) => console.error("[recording] note not journaled:", e));
  }

  addMarker(t: number): void {
    this.set({ ...this.state, markers: [...this.state.markers, t] });
    void this.journal?.marker(t).catch((e) => console.error("[recording] marker not journaled:", e));
  }

  /**
   * What the back end journaled for the running take, taken in after a reload of the pages: the
   * consent record when the store has none, and the notes, markers and gaps it does not hold yet.
   */
  restore(journaled: RecordingExtras): void {
    const { consent, markers, notes, gaps } = this.state;
    const sameMoment = (a: number, b: number) => Math.abs(a - b) < 0.001;
    const addedNotes = (journaled.notes ?? []).filter((n) => !notes.some((m) => m.text === n.text && sameMoment(m.t, n.t)));
    const addedMarkers = (journaled.markers ?? []).map((m) => m.t).filter((t) => !markers.some((m) => sameMoment(m, t)));
    const addedGaps = (journaled.gaps ?? []).filter((g) => !gaps.some((h) => h.reason === g.reason && sameMoment(h.t, g.t)));
    this.set({
      ...this.state,
      consent: consent ?? journaled.consent ?? null,
      notes: [...notes, ...addedNotes].sort((a, b) => a.t - b.t),
      markers: [...markers, ...addedMarkers].sort((a, b) => a - b),
      gaps: [...gaps, ...addedGaps].sort((a, b) => a.t - b.t),
    });
  }

  /** The recording extras, or null when there are none. */
  toExtras(): RecordingExtras | null {
    const { consent, markers, notes, gaps } = this.state;
    if (!consent && markers.length === 0 && notes.length === 0 && gaps.length === 0) return null;
    return { consent, markers: markers.map((t) => ({ t })), notes: [...notes], gaps: [...gaps] };
  }

  /** The extras for the save, or null when there are none; the caller resets the store once saved. */
  take(): RecordingExtras | null {
    return this.toExtras();
  }

  /**
   * Runs `write` after every earlier write, one at a time; while the take is held for consent it
   * waits in memory instead. Resolves once the write ran (a failure is logged, never passed on) or
   * was dropped with its take.
   */
  enqueueWrite(write: Write): Promise<void> {
    if (this.state.heldForConsent) {
      return new Promise<void>((settle) => this.held.push({ write, settle }));
    }
    return this.run(write);
  }

  private run(write: Write): Promise<void> {
    const done = this.tail.then(write).catch((e) => console.error("[recording] a write failed:", e));
    this.tail = done;
    return done;
  }

  private dropHeld(): void {
    const dropped = this.held;
    this.held = [];
    for (const { settle } of dropped) settle();
  }

  private set(next: ExtrasState): void {
    this.state = next;
    for (const l of this.listeners) l();
  }
}

export const extrasStore = new RecordingExtrasStore();

/** Queues one page-side write of the running take (see `enqueueWrite`). */
export const enqueueRecordingWrite = (write: Write): Promise<void> => extrasStore.enqueueWrite(write);
