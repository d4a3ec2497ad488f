// The consent step of a recording on the home page, against a fake desktop bridge with the real
// providers, the real consent service and the real extras store.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConfigProvider } from "../../src/config/ConfigProvider";
import { HomePage } from "../../src/home/HomePage";
import { setPendingCalendarTarget } from "../../src/home/calendarTarget";
import { enqueueRecordingWrite, extrasStore } from "../../src/recording/extras/extrasStore";
import { RecordingStateProvider } from "../../src/recording/state/RecordingStateProvider";
import { SidebarProvider } from "../../src/recording/state/SidebarProvider";
import { TranscriptProvider } from "../../src/recording/transcript/TranscriptProvider";
import { FakeBridge } from "../home/fakeBridge";

const toasts = vi.hoisted(() => ({ info: vi.fn(), error: vi.fn(), success: vi.fn() }));
vi.mock("sonner", async (original) => ({ ...(await original<typeof import("sonner")>()), toast: Object.assign(vi.fn(), toasts) }));

const discardRecording = vi.fn(async () => {});
vi.mock("../../src/recording/state/useRecordingControls", () => ({
  useRecordingControls: () => ({
    pauseRecording: async () => {},
    resumeRecording: async () => {},
    stopRecording: async () => {},
    discardRecording,
    isPausing: false,
    isResuming: false,
    isStopping: false,
    isStartingRecording: false,
    isPaused: false,
  }),
}));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const DE = { region: "DE", strict: true, language: "de", source: "user" };
const DK = { region: "DK", strict: false, language: "da", source: "user" };

let bridge: FakeBridge;
let root: Root;
let container: HTMLDivElement;

const settle = () =>
  act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });

async function startRecording({ live = true } = {}) {
  await act(async () => {
    root.render(
      <MemoryRouter initialEntries={["/"]}>
        <RecordingStateProvider>
          <TranscriptProvider>
            <ConfigProvider>
              <SidebarProvider>
                <Routes>
                  <Route path="/" element={<HomePage />} />
                </Routes>
              </SidebarProvider>
            </ConfigProvider>
          </TranscriptProvider>
        </RecordingStateProvider>
      </MemoryRouter>,
    );
  });
  await act(async () => window.dispatchEvent(new Event("start-recording-from-sidebar")));
  await settle();
  if (live) {
    await act(async () => bridge.emit("recording-started", null));
    await settle();
  }
}

const screen = () => container.querySelector("main")?.getAttribute("data-screen");
const recordButton = () => container.querySelector<HTMLButtonElement>('button[data-action="consent-record"]')!;
const chips = () => [...container.querySelectorAll<HTMLButtonElement>("[data-participant]")];

async function click(el: Element) {
  await act(async () => (el as HTMLElement).click());
  await settle();
}

async function addSomeone(name: string) {
  const input = container.querySelector<HTMLInputElement>('input[aria-label="Add someone"]')!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, name);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => input.form!.requestSubmit());
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(window, "alert").mockImplementation(() => {});
  for (const f of [toasts.info, toasts.error, discardRecording]) f.mockClear();
  window.sessionStorage.clear();
  extrasStore.reset();
  extrasStore.setConsentSettings(null);
  setPendingCalendarTarget(null);
  bridge = new FakeBridge({
    is_recording: false,
    parakeet_init: null,
    parakeet_has_available_models: true,
    start_recording_with_devices_and_meeting: null,
    api_get_consent_settings: DE,
    api_get_announce_before_recording: true,
    recording_persistence_state: { held: true },
    recording_release_persistence_hold: 0,
  });
  window.__BRISEL_INTERNALS__ = { invoke: bridge.invoke, listen: bridge.listen };
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  delete window.__BRISEL_INTERNALS__;
  vi.restoreAllMocks();
});

describe("consent under strict rules", () => {
  it("holds the take until everyone in the room agreed, then releases it and keeps the record", async () => {
    await startRecording({ live: false });
    expect(bridge.calls.find((c) => c.cmd === "recording_arm_persistence_hold")?.args).toEqual({ armed: true });
    expect(screen()).toBe("consent");
    expect(container.querySelector("[data-consent=announcement]")?.getAttribute("lang")).toBe("de");
    // Not live yet: the buttons wait.
    expect(recordButton().textContent).toBe("Starting…");
    expect(recordButton().disabled).toBe(true);

    await act(async () => bridge.emit("recording-started", null));
    await settle();
    expect(recordButton().textContent).toBe("Add who is in the room");
    expect(recordButton().disabled).toBe(true);

    // A page-side write of the take waits while the audio is held.
    const wrote = vi.fn(async () => {});
    const write = enqueueRecordingWrite(wrote);
    await addSomeone("Ada");
    await addSomeone("  ada ");
    await addSomeone("Bo");
    expect(chips().map((c) => c.textContent)).toEqual(["Ada", "Bo"]);
    expect(recordButton().textContent).toBe("0 of 2 agreed");
    await click(chips()[0]);
    expect(recordButton().textContent).toBe("1 of 2 agreed");
    expect(recordButton().disabled).toBe(true);
    await click(chips()[1]);
    expect(recordButton().textContent).toBe("Record");
    expect(wrote).not.toHaveBeenCalled();

    await click(recordButton());
    expect(bridge.count("recording_release_persistence_hold")).toBe(1);
    expect(screen()).toBe("recording");
    await write;
    expect(wrote).toHaveBeenCalledTimes(1);
    const consent = extrasStore.toExtras()?.consent;
    expect(consent).toMatchObject({
      region: "DE",
      language: "de",
      strict: true,
      wording: "Ich zeichne dieses Gespräch auf. Aufnahme und Protokoll bleiben auf meinem Rechner. Ist das für alle in Ordnung?",
      participants: [
        { name: "Ada", agreed: true },
        { name: "Bo", agreed: true },
      ],
    });
    expect(Number.isNaN(Date.parse(consent!.announcedAt))).toBe(false);
  });

  it("confirms even when the held audio cannot all be written, and says so", async () => {
    bridge.answers.recording_release_persistence_hold = () => Promise.reject("Some held audio could not be saved: disk full");
    await startRecording();
    await addSomeone("Ada");
    await click(chips()[0]);
    await click(recordButton());
    expect(toasts.error).toHaveBeenCalledWith("Part of the recording could not be saved", {
      description: "Some held audio could not be saved: disk full",
    });
    expect(screen()).toBe("recording");
    expect(extrasStore.toExtras()?.consent?.participants).toEqual([{ name: "Ada", agreed: true }]);
  });

  it("proposes the attendees of the event the recording was started for, else the meeting on now", async () => {
    setPendingCalendarTarget({ id: "ev", source: "google", title: "Board", attendees: ["Ann", "Bo"] });
    await startRecording();
    expect(chips().map((c) => c.textContent)).toEqual(["Ann", "Bo"]);
    act(() => root.unmount());

    extrasStore.reset();
    const now = Date.now();
    bridge.answers.api_get_upcoming_calendar_events = [
      { id: "g", summary: "Standup", start: new Date(now - 60_000).toISOString(), end: new Date(now + 600_000).toISOString(), attendees: ["Cy", "Dee"] },
    ];
    root = createRoot(container);
    await startRecording();
    expect(chips().map((c) => c.textContent)).toEqual(["Cy", "Dee"]);
  });

  it("changes the region from its button and clears the agreements", async () => {
    let stored = DE;
    bridge.answers.api_set_consent_settings = ({ region }: Record<string, unknown>) => (stored = { ...DE, region: String(region), strict: false, language: "fr" });
    bridge.answers.api_get_consent_settings = () => stored;
    await startRecording();
    await addSomeone("Ada");
    await click(chips()[0]);
    const region = container.querySelector('button[data-action="consent-region"]')!;
    expect(region.textContent).toBe("Rules for Germany. Click to change.");
    await click(region);
    expect(bridge.calls.find((c) => c.cmd === "api_set_consent_settings")?.args).toEqual({ region: "FR" });
    expect(region.textContent).toBe("Rules for France. Click to change.");
    expect(container.textContent).toContain("In France people must be told and able to object.");
    expect(extrasStore.get().participants).toEqual([{ name: "Ada", agreed: false }]);
    expect(recordButton().textContent).toBe("Record");
  });

  it("discards the take on Not now (once however often it is pressed) and when the hold overflows", async () => {
    let finish!: () => void;
    discardRecording.mockImplementationOnce(() => new Promise<void>((r) => (finish = r)));
    await startRecording();
    const notNow = container.querySelector<HTMLButtonElement>('button[data-action="consent-not-now"]')!;
    await act(async () => {
      notNow.click();
      notNow.click();
    });
    expect(discardRecording).toHaveBeenCalledTimes(1);
    await act(async () => finish());

    await act(async () => bridge.emit("recording-persistence-hold-overflow", null));
    expect(toasts.info).toHaveBeenCalledWith("The take was discarded", {
      description: "The announcement was not confirmed before the recording had to be dropped, so nothing was kept.",
    });
    expect(discardRecording).toHaveBeenCalledTimes(2);
  });

  it("tells the user when the recording could not be held", async () => {
    bridge.answers.recording_persistence_state = { held: false };
    await startRecording();
    expect(container.textContent).toContain("This recording was already running before it could be held");
  });
});

describe("a window loaded anew while the take records", () => {
  async function reload() {
    act(() => root.unmount());
    extrasStore.reset();
    root = createRoot(container);
    await act(async () => {
      root.render(
        <MemoryRouter initialEntries={["/"]}>
          <RecordingStateProvider>
            <TranscriptProvider>
              <ConfigProvider>
                <SidebarProvider>
                  <Routes>
                    <Route path="/" element={<HomePage />} />
                  </Routes>
                </SidebarProvider>
              </ConfigProvider>
            </TranscriptProvider>
          </RecordingStateProvider>
        </MemoryRouter>,
      );
    });
    await settle();
    await settle();
  }
  const record = { announcedAt: "2026-01-01T09:00:00Z", region: "DK", language: "da", wording: "Jeg optager det her møde.", strict: false, participants: [] };

  it.each([
    // name, rules, audio held by the back end, the journal's consent, the screen, held on the page
    ["strict rules, audio held: asked again, the page's writes held too", DE, true, null, "consent", true],
    ["telling is enough, consent still pending: asked again, with its Not now", DK, false, null, "consent", false],
    ["telling is enough, consent given before the reload: recording", DK, false, record, "recording", false],
    ["announcing off where telling is enough: skipped again at once", DK, false, null, "recording", false, false],
  ])("%s", async (_name, rules, held, consent, shown, heldHere, announce = true) => {
    bridge.answers.get_recording_state = { is_recording: true, is_paused: false, is_active: true, recording_duration: 12, active_duration: 12 };
    bridge.answers.is_recording = true;
    bridge.answers.api_get_consent_settings = rules;
    bridge.answers.api_get_announce_before_recording = announce;
    bridge.answers.recording_persistence_state = { held };
    bridge.answers.recording_journaled_extras = consent ? { consent, markers: [], notes: [], gaps: [] } : null;
    await reload();
    expect(screen()).toBe(shown);
    expect(extrasStore.isHeldForConsent()).toBe(heldHere);
    if (shown === "consent") expect([...container.querySelectorAll("button")].some((b) => b.textContent === "Not now")).toBe(true);
    if (consent) expect(extrasStore.get().consent).toEqual(consent);
  });
});

describe("announcing off", () => {
  it("skips the consent step where telling people is enough, keeping no consent record", async () => {
    bridge.answers.api_get_consent_settings = DK;
    bridge.answers.api_get_announce_before_recording = false;
    await startRecording();
    expect(screen()).toBe("recording");
    expect(bridge.count("recording_arm_persistence_hold")).toBe(0);
    expect(extrasStore.get().consentPending).toBe(false);
    expect(extrasStore.toExtras()).toBeNull();
  });

  it("still opens the consent screen where everyone must agree, judged by the rules read at this start", async () => {
    bridge.answers.api_get_announce_before_recording = false;
    // The last take was recorded under Denmark's rules; the region is Germany's now.
    extrasStore.setConsentSettings(DK);
    await startRecording();
    expect(screen()).toBe("consent");
    expect(recordButton().textContent).toBe("Add who is in the room");
  });
});
