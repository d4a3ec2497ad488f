import { afterEach, describe, expect, it, vi } from "vitest";
import { RecordingExtrasStore, type ConsentRecord } from "../../../src/recording/extras/extrasStore";

const consent: ConsentRecord = { announcedAt: "2026-12-17T05:00:00Z", region: "DE", language: "de", wording: "…", strict: true, participants: [] };

afterEach(() => vi.restoreAllMocks());

describe("RecordingExtrasStore write queue", () => {
  it("runs writes one at a time in order, and goes on after a failing one", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const store = new RecordingExtrasStore();
    const order: string[] = [];
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    const a = store.enqueueWrite(async () => {
      order.push("a start");
      await slow;
      order.push("a end");
    });
    const b = store.enqueueWrite(async () => {
      order.push("b");
      throw new Error("disk full");
    });
    const c = store.enqueueWrite(async () => void order.push("c"));
    await Promise.resolve();
    expect(order).toEqual(["a start"]);
    release();
    await Promise.all([a, b, c]);
    expect(order).toEqual(["a start", "a end", "b", "c"]);
    expect(error).toHaveBeenCalledWith("[recording] a write failed:", expect.any(Error));
  });

  it("holds writes while the take is held for consent: they run on confirmation, and are dropped on reset", async () => {
    for (const outcome of ["confirm", "reset"] as const) {
      const store = new RecordingExtrasStore();
      const ran: string[] = [];
      store.holdForConsent(true);
      const held = [store.enqueueWrite(async () => void ran.push("1")), store.enqueueWrite(async () => void ran.push("2"))];
      await Promise.resolve();
      expect(ran).toEqual([]);
      if (outcome === "confirm") store.confirmConsent(consent);
      else store.reset();
      await Promise.all(held);
      expect(ran).toEqual(outcome === "confirm" ? ["1", "2"] : []);
      expect(store.isHeldForConsent()).toBe(false);
    }
  });
});

describe("RecordingExtrasStore take", () => {
  it("has no extras until something is collected; notes are trimmed, journaled, and kept when the journal fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const store = new RecordingExtrasStore();
    const journal = { marker: vi.fn(async () => {}), note: vi.fn(async () => Promise.reject(new Error("offline"))), consent: vi.fn(async () => {}) };
    store.setJournal(journal);
    expect(store.take()).toBeNull();
    store.addNote(12, "   ");
    expect(store.take()).toBeNull();
    store.addNote(12, "  decide on the budget ");
    store.addMarker(30);
    await Promise.resolve();
    expect(journal.note).toHaveBeenCalledWith(12, "decide on the budget");
    expect(journal.marker).toHaveBeenCalledWith(30);
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith("[recording] note not journaled:", expect.any(Error)));
    expect(store.take()).toEqual({ consent: null, markers: [{ t: 30 }], notes: [{ t: 12, text: "decide on the budget" }], gaps: [] });
  });

  it("a reloaded page takes back what the journal kept, the consent record journaled as it was confirmed", async () => {
    const store = new RecordingExtrasStore();
    const journal = { marker: vi.fn(async () => {}), note: vi.fn(async () => {}), consent: vi.fn(async () => {}) };
    store.setJournal(journal);
    const record = { announcedAt: "2026-01-01T10:00:00Z", region: "DK", language: "da", wording: "Jeg optager.", strict: false, participants: [] };
    store.confirmConsent(record);
    expect(journal.consent).toHaveBeenCalledWith(record);

    const reloaded = new RecordingExtrasStore();
    reloaded.addNote(20, "after the reload");
    reloaded.restore({ consent: record, markers: [{ t: 5 }], notes: [{ t: 3, text: "Budget" }, { t: 20.0004, text: "after the reload" }], gaps: [] });
    expect(reloaded.take()).toEqual({
      consent: record,
      markers: [{ t: 5 }],
      notes: [{ t: 3, text: "Budget" }, { t: 20, text: "after the reload" }],
      gaps: [],
    });
  });

  it("begin keeps the consent settings, the hold and the calendar event; reset keeps only the settings", () => {
    const store = new RecordingExtrasStore();
    const settings = { region: "DK", strict: false, language: "da", source: "detected" };
    store.setConsentSettings(settings);
    store.setCalendarEvent({ id: "ev", source: "google" }, ["Ada"]);
    store.holdForConsent(true);
    store.addNote(1, "old take");
    store.begin();
    expect(store.get()).toMatchObject({ consentSettings: settings, heldForConsent: true, calendarEvent: { id: "ev" }, calendarAttendees: ["Ada"], notes: [] });
    store.confirmConsent(consent);
    expect(store.take()?.consent).toEqual(consent);
    store.reset();
    expect(store.get()).toMatchObject({ consentSettings: settings, heldForConsent: false, calendarEvent: null, consent: null });
  });
});

describe("RecordingExtrasStore participants", () => {
  it("trims names, folds duplicates ignoring case and spacing, and matches names ignoring case", () => {
    const store = new RecordingExtrasStore();
    store.addParticipant("  Ada   Lovelace ");
    store.addParticipant("ada lovelace");
    store.addParticipant("ADA\tLOVELACE");
    store.addParticipant("   ");
    store.addParticipant("Bo");
    expect(store.get().participants).toEqual([
      { name: "Ada Lovelace", agreed: false },
      { name: "Bo", agreed: false },
    ]);
    store.toggleParticipant("bo");
    store.toggleParticipant("ADA LOVELACE");
    expect(store.get().participants.map((p) => p.agreed)).toEqual([true, true]);
    store.clearAgreements();
    expect(store.get().participants.map((p) => p.agreed)).toEqual([false, false]);
    store.removeParticipant("ada lovelace");
    expect(store.get().participants).toEqual([{ name: "Bo", agreed: false }]);
  });

  it("seeds only an empty list, and a take waits for consent until it is confirmed or skipped", () => {
    const store = new RecordingExtrasStore();
    store.seedParticipants([" Ann ", "ann", "Cy"]);
    expect(store.get().participants.map((p) => p.name)).toEqual(["Ann", "Cy"]);
    store.seedParticipants(["Dee"]);
    expect(store.get().participants.map((p) => p.name)).toEqual(["Ann", "Cy"]);

    store.begin();
    expect(store.get()).toMatchObject({ consentPending: true, participants: [] });
    store.addParticipant("Ann");
    store.confirmConsent(consent);
    expect(store.get()).toMatchObject({ consentPending: false, consent, participants: [] });
    store.begin();
    store.addParticipant("Ann");
    store.skipConsent();
    expect(store.get()).toMatchObject({ consentPending: false, consent: null, participants: [], heldForConsent: false });
    expect(store.toExtras()).toBeNull();
  });
});
