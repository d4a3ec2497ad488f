// The consent step of one recording, driven by the home page while a recording starts or runs:
// it decides whether the consent screen opens, seeds who is in the room, and ends the step by
// confirming (the held audio is released and the waiting page-side writes run), by skipping it
// (no announcement wanted and the rules allow that), or by discarding the take.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { toast } from "sonner";
import { describeError } from "../lib/errorText";
import { extrasStore, type ConsentParticipant, type ConsentSettings, type RecordingExtrasStore } from "../recording/extras/extrasStore";
import type { RecordingStatus } from "../recording/state/types";
import { consentService, type ConsentService } from "./consentService";
import {
  consentRulesText,
  consentWordings,
  nextRegion,
  recordButtonState,
  regionName,
  type ConsentWording,
  type RecordButtonState,
} from "./consentText";

export const RELEASE_FAILED = "Part of the recording could not be saved";
export const OVERFLOW_TITLE = "The take was discarded";
export const OVERFLOW_TEXT = "The announcement was not confirmed before the recording had to be dropped, so nothing was kept.";

export interface ConsentGate {
  /** The consent screen is shown. */
  open: boolean;
  /** The recording is live and its hold state is known: the buttons act. */
  ready: boolean;
  wording: ConsentWording;
  strict: boolean;
  /** Whether the back end holds this recording's audio; null until known. */
  held: boolean | null;
  participants: readonly ConsentParticipant[];
  rulesText: string;
  regionName: string;
  /** The record button: "Starting…" and off until ready. */
  button: RecordButtonState;
  confirm(): Promise<void>;
  notNow(): Promise<void>;
  changeRegion(): Promise<void>;
  addParticipant(name: string): void;
  removeParticipant(name: string): void;
  toggleParticipant(name: string): void;
}

export interface ConsentGateOptions {
  status: RecordingStatus;
  /** The recording runs (the back end reported its start). */
  isRecording: boolean;
  /** Discards the take: held audio, the store, the recording and its folder and recovery copy. */
  discard(): Promise<void>;
  service?: Pick<ConsentService, "getSettings" | "getAnnounce" | "isHeld" | "releaseHold" | "setRegion" | "onHoldOverflow" | "expectedParticipants">;
  store?: RecordingExtrasStore;
  now?: () => number;
}

const STARTING: RecordButtonState = { label: "Starting…", enabled: false };

export function useConsentGate({ status, isRecording, discard, service = consentService, store = extrasStore, now = Date.now }: ConsentGateOptions): ConsentGate {
  const extras = useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.get(),
  );
  const pending = (status === "starting" || status === "recording") && extras.consentPending;

  // One consent period: from the moment a take waits for consent until it no longer does.
  const period = useRef(0);
  const [announce, setAnnounce] = useState<boolean | null>(null);
  const [periodSettings, setPeriodSettings] = useState<ConsentSettings | null>(null);
  const [open, setOpen] = useState(false);
  const [heldAnswer, setHeldAnswer] = useState<boolean | null>(null);
  const asked = useRef({ held: -1, seeded: -1, decided: -1 });
  const busy = useRef(false);

  const latest = useRef({ discard, service, store, now });
  latest.current = { discard, service, store, now };

  // A new period reads the settings (the store's, or the read the start has under way) and the
  // announce flag once; the end of one closes the screen.
  useEffect(() => {
    if (!pending) {
      setAnnounce(null);
      setPeriodSettings(null);
      setOpen(false);
      setHeldAnswer(null);
      return;
    }
    const mine = ++period.current;
    const { service: svc } = latest.current;
    void svc.getSettings().then(
      (s) => {
        if (period.current === mine) setPeriodSettings(s);
      },
      (e: unknown) => console.error("[consent] settings not read:", e),
    );
    void svc.getAnnounce().then((on) => {
      if (period.current === mine) setAnnounce(on);
    });
  }, [pending]);

  // Decided once per period: later region changes do not skip a screen that is already open.
  useEffect(() => {
    if (!pending || !periodSettings || announce === null || asked.current.decided === period.current) return;
    asked.current.decided = period.current;
    if (!announce && !periodSettings.strict) latest.current.store.skipConsent();
    else setOpen(true);
  }, [pending, periodSettings, announce]);

  // What the screen shows follows the store, so a region change shows at once.
  const settings = extras.consentSettings ?? periodSettings;

  useEffect(() => {
    if (!open || !isRecording || asked.current.held === period.current) return;
    asked.current.held = period.current;
    const mine = period.current;
    void latest.current.service.isHeld().then((held) => {
      if (period.current === mine) setHeldAnswer(held);
    });
  }, [open, isRecording]);

  // Who is in the room: the attendees of the event the recording was started for, else (strict
  // rules only) those of the meeting the calendar says is on now.
  const strict = settings?.strict ?? false;
  useEffect(() => {
    if (!open || asked.current.seeded === period.current) return;
    asked.current.seeded = period.current;
    const { store: s, service: svc } = latest.current;
    const attendees = s.get().calendarAttendees;
    if (attendees.length > 0) {
      s.seedParticipants(attendees);
    } else if (strict) {
      const mine = period.current;
      void svc.expectedParticipants(latest.current.now()).then((names) => {
        if (period.current === mine && s.get().consentPending) s.seedParticipants(names);
      });
    }
  }, [open, strict]);

  const discardTake = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      await latest.current.discard();
    } catch (e) {
      console.error("[consent] the take was not discarded:", e);
    } finally {
      busy.current = false;
    }
  }, []);

  // Audio held past the hold's limit is gone: the take cannot be kept any more.
  useEffect(() => {
    if (!pending) return;
    let off: (() => void) | undefined;
    let gone = false;
    latest.current.service
      .onHoldOverflow(() => {
        if (!latest.current.store.get().consentPending) return;
        toast.info(OVERFLOW_TITLE, { description: OVERFLOW_TEXT });
        void discardTake();
      })
      .then(
        (unlisten) => (gone ? unlisten() : (off = unlisten)),
        (e: unknown) => console.error("[consent] the hold overflow is not watched:", e),
      );
    return () => {
      gone = true;
      off?.();
    };
  }, [pending, discardTake]);

  const region = settings?.region ?? "";
  const wording = consentWordings(region);
  const ready = open && isRecording && heldAnswer !== null;
  const button = ready ? recordButtonState(strict, extras.participants) : STARTING;

  const confirm = useCallback(async () => {
    if (!ready || !button.enabled || busy.current) return;
    busy.current = true;
    try {
      const { store: s, service: svc, now: clock } = latest.current;
      if (s.get().heldForConsent) {
        try {
          await svc.releaseHold();
        } catch (e) {
          toast.error(RELEASE_FAILED, { description: describeError(e) });
        }
      }
      s.confirmConsent({
        announcedAt: new Date(clock()).toISOString(),
        region: wording.region,
        language: wording.language,
        wording: wording.text,
        strict,
        participants: strict ? s.get().participants.map((p) => ({ ...p })) : [],
      });
    } finally {
      busy.current = false;
    }
  }, [ready, button.enabled, strict, wording.region, wording.language, wording.text]);

  const notNow = useCallback(async () => {
    if (!ready) return;
    await discardTake();
  }, [ready, discardTake]);

  const changeRegion = useCallback(async () => {
    try {
      await latest.current.service.setRegion(nextRegion(region));
      latest.current.store.clearAgreements();
    } catch (e) {
      console.error("[consent] the region was not changed:", e);
    }
  }, [region]);

  return {
    open: open && pending,
    ready,
    wording,
    strict,
    held: heldAnswer,
    participants: extras.participants,
    rulesText: consentRulesText(region, strict),
    regionName: regionName(region),
    button,
    confirm,
    notNow,
    changeRegion,
    addParticipant: useCallback((name: string) => latest.current.store.addParticipant(name), []),
    removeParticipant: useCallback((name: string) => latest.current.store.removeParticipant(name), []),
    toggleParticipant: useCallback((name: string) => latest.current.store.toggleParticipant(name), []),
  };
}
