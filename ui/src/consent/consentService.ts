// The consent rules as the pages use them, and the back end's hold on a recording's audio: in a
// region whose rules are strict the audio of a new recording stays in memory until the user
// confirms that everyone agreed. Reading the rules never fails towards the user: unreadable
// settings fall back to the device's region, else to Denmark's rules.
import { upcomingEvents, eventTime, type MergedEvent } from "../calendar/upcomingEvents";
import { invoke as shellInvoke, listen as shellListen, type IpcEvent } from "../lib/ipc";
import { extrasStore, type ConsentSettings, type RecordingExtrasStore } from "../recording/extras/extrasStore";
import { abandonHeldTake } from "../recording/extras/heldTake";
import { wordingLanguage } from "./consentText";

export const HOLD_OVERFLOW_EVENT = "recording-persistence-hold-overflow";
/** How far ahead a coming event counts as the meeting about to be recorded. */
export const EXPECTED_WITHIN_MS = 1_800_000;
/** How many coming events the consent step looks at, per calendar. */
const UPCOMING_LIMIT = 20;

const DENMARK: ConsentSettings = { region: "DK", strict: false, language: "da", source: "detected" };

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = <T>(event: string, handler: (e: IpcEvent<T>) => void) => Promise<() => void>;

/**
 * The device's region: the first preferred language whose likely-subtags expansion has a region
 * ("de" gives DE, "en-GB" gives GB), then the date formatter's locale; null when none has one.
 */
export function deviceRegion(languages: readonly string[], formatterLocale: string | undefined): string | null {
  for (const tag of [...languages, ...(formatterLocale ? [formatterLocale] : [])]) {
    try {
      const region = new Intl.Locale(tag).maximize().region;
      if (region) return region.toUpperCase();
    } catch {
      // Not a language tag this engine reads; try the next one.
    }
  }
  return null;
}

function settingsForRegion(region: string): ConsentSettings {
  return { region, strict: region === "DE", language: wordingLanguage(region), source: "detected" };
}

function isConsentSettings(value: unknown): value is ConsentSettings {
  const v = value as ConsentSettings | null;
  return !!v && typeof v.region === "string" && typeof v.strict === "boolean" && typeof v.language === "string" && typeof v.source === "string";
}

export interface ConsentServiceDeps {
  invoke: Invoke;
  listen: Listen;
  store: RecordingExtrasStore;
  upcomingEvents(limit: number): Promise<MergedEvent[]>;
  /** The device's region now (read at every call: the user may change languages). */
  deviceRegion(): string | null;
  session: Pick<Storage, "getItem" | "removeItem">;
}

export function createConsentService(deps: ConsentServiceDeps) {
  const { invoke, store } = deps;

  // A read under way: asking without refresh meanwhile waits for it rather than answering the
  // settings it is about to replace (the start reads them anew just before the consent step asks).
  let refreshing: Promise<ConsentSettings> | null = null;

  async function readSettings(): Promise<ConsentSettings> {
    let settings: ConsentSettings;
    try {
      const answer = await invoke<unknown>("api_get_consent_settings");
      if (!isConsentSettings(answer)) throw new Error(`unexpected consent settings: ${JSON.stringify(answer)}`);
      // A region the back end guessed from its locale yields to the device's own languages.
      const device = answer.source === "detected" ? deps.deviceRegion() : null;
      settings = device ? settingsForRegion(device) : answer;
    } catch (e) {
      console.error("[consent] the consent settings could not be read:", e);
      const device = deps.deviceRegion();
      settings = device ? settingsForRegion(device) : DENMARK;
    }
    store.setConsentSettings(settings);
    return settings;
  }

  const service = {
    /** The store's settings; with `refresh`, read anew from the back end (and put into the store). */
    getSettings(refresh = false): Promise<ConsentSettings> {
      if (!refresh && refreshing) return refreshing;
      const kept = store.get().consentSettings;
      if (!refresh && kept) return Promise.resolve(kept);
      const read = readSettings().finally(() => {
        if (refreshing === read) refreshing = null;
      });
      refreshing = read;
      return read;
    },

    /** Whether to announce before recording; an unreadable answer counts as yes. */
    async getAnnounce(): Promise<boolean> {
      try {
        const answer = await invoke<unknown>("api_get_announce_before_recording");
        return typeof answer === "boolean" ? answer : true;
      } catch (e) {
        console.error("[consent] the announcement setting could not be read:", e);
        return true;
      }
    },

    async setRegion(region: string): Promise<ConsentSettings> {
      await invoke("api_set_consent_settings", { region });
      return service.getSettings(true);
    },

    /** Before a start: when the rules are strict, the back end holds the next recording's audio. */
    async armHoldForStart(): Promise<void> {
      try {
        const settings = await service.getSettings(true);
        if (!settings.strict) return;
        await invoke("recording_arm_persistence_hold", { armed: true });
        store.holdForConsent(true);
      } catch (e) {
        // The start goes on: it only cannot be held.
        console.error("[consent] the consent hold was not armed:", e);
      }
    },

    /** The start failed: this page no longer waits for a hold. */
    disarmHold(): void {
      store.holdForConsent(false);
    },

    async isHeld(): Promise<boolean> {
      try {
        const state = await invoke<{ held?: unknown } | null>("recording_persistence_state");
        return state?.held === true;
      } catch (e) {
        console.error("[consent] the hold state could not be read:", e);
        return false;
      }
    },

    /**
     * A running take this page did not start (the window was loaded anew): its consent is still
     * pending unless it was given before, which the back end's journal of the take says
     * (`consentGiven`). A pending take waits for the consent step again (the screen, with its Not
     * now; skipped again at once where announcing is off and telling people is enough), and when
     * the back end still holds its audio, nothing of it is kept on the page side either until
     * everyone agreed.
     */
    async resumeTake(consentGiven: boolean): Promise<void> {
      const { consentPending, heldForConsent } = store.get();
      if (consentPending || heldForConsent) return;
      const held = await service.isHeld();
      if (!held && consentGiven) return;
      store.begin();
      if (held) store.holdForConsent(true);
    },

    releaseHold: () => invoke<unknown>("recording_release_persistence_hold"),

    async discardHeld(): Promise<void> {
      await invoke("recording_discard_held").catch((e) => console.error("[consent] the held audio was not discarded:", e));
    },

    abandonHeldTake: () => abandonHeldTake({ invoke, session: deps.session, extras: store }),

    onHoldOverflow: (callback: () => void) => deps.listen<unknown>(HOLD_OVERFLOW_EVENT, () => callback()),

    /**
     * The attendees of the calendar event running at `now` (of several, the one that started
     * last), else of the earliest one starting within 30 minutes; empty when there is none.
     */
    async expectedParticipants(now: number): Promise<string[]> {
      const events = await deps.upcomingEvents(UPCOMING_LIMIT).catch((e) => {
        console.error("[consent] the calendar events could not be read:", e);
        return [] as MergedEvent[];
      });
      let running: { at: number; event: MergedEvent } | null = null;
      let next: { at: number; event: MergedEvent } | null = null;
      for (const event of events) {
        const start = eventTime(event.start);
        const end = eventTime(event.end);
        if (start === null || end === null) continue;
        if (start <= now && now < end) {
          if (!running || start > running.at) running = { at: start, event };
        } else if (start > now && start - now <= EXPECTED_WITHIN_MS) {
          if (!next || start < next.at) next = { at: start, event };
        }
      }
      const chosen = running ?? next;
      return chosen ? [...(chosen.event.attendees ?? [])] : [];
    },
  };
  return service;
}

export type ConsentService = ReturnType<typeof createConsentService>;

export const consentService: ConsentService = createConsentService({
  invoke: shellInvoke,
  listen: shellListen,
  store: extrasStore,
  upcomingEvents,
  deviceRegion: () => {
    if (typeof navigator === "undefined") return null;
    return deviceRegion(navigator.languages ?? [navigator.language], new Intl.DateTimeFormat().resolvedOptions().locale);
  },
  session: typeof window === "undefined" ? { getItem: () => null, removeItem: () => {} } : window.sessionStorage,
});
