// The home page against a fake desktop bridge, with the real providers around it.
import { ImportDialogProvider } from "../../src/import/ImportDialogProvider";
import { act, useEffect, useLayoutEffect, useRef, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter, Route, Routes, useLocation, useNavigate } from "react-router";
import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConfigProvider } from "../../src/config/ConfigProvider";
import { HomePage } from "../../src/home/HomePage";
import { RecordingStateProvider, useRecordingState } from "../../src/recording/state/RecordingStateProvider";
import { SidebarProvider, useSidebar, type SidebarMeeting } from "../../src/recording/state/SidebarProvider";
import type { RecordingState } from "../../src/recording/state/types";
import { TranscriptProvider } from "../../src/recording/transcript/TranscriptProvider";
import { Dock } from "../../src/shell/Dock";
import { FakeBridge } from "./fakeBridge";

const stopRecording = vi.fn(async () => {});
vi.mock("../../src/recording/state/useRecordingControls", () => ({
  useRecordingControls: () => ({
    pauseRecording: async () => {},
    resumeRecording: async () => {},
    stopRecording,
    discardRecording: async () => {},
    isPausing: false,
    isResuming: false,
    isStopping: false,
    isStartingRecording: false,
    isPaused: false,
  }),
}));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let bridge: FakeBridge;
let root: Root;
let container: HTMLDivElement;
let state: RecordingState;
let path = "";
let go: (to: string) => void = () => {};

function Probe({ meetings }: { meetings: SidebarMeeting[] }) {
  state = useRecordingState();
  const { setMeetings } = useSidebar();
  const location = useLocation();
  path = location.pathname + location.search;
  go = useNavigate();
  useEffect(() => {
    if (meetings.length) setMeetings(meetings);
  }, [meetings, setMeetings]);
  return null;
}

/** `at`: the route the window opens on; `besideHome`: rendered on "/" right after the page. */
async function render(meetings: SidebarMeeting[] = [], { at = "/", besideHome = null }: { at?: string; besideHome?: ReactNode } = {}) {
  await act(async () => {
    root.render(
      <MemoryRouter initialEntries={[at]}>
        <RecordingStateProvider>
          <TranscriptProvider>
            <ConfigProvider>
              <SidebarProvider>
                <Probe meetings={meetings} />
                <ImportDialogProvider>
                  <Dock />
                </ImportDialogProvider>
                <Routes>
                  <Route
                    path="/"
                    element={
                      <>
                        <HomePage />
                        {besideHome}
                      </>
                    }
                  />
                  <Route path="*" element={<p>elsewhere</p>} />
                </Routes>
              </SidebarProvider>
            </ConfigProvider>
          </TranscriptProvider>
        </RecordingStateProvider>
      </MemoryRouter>,
    );
  });
}

const settle = () => act(async () => {
  await new Promise((r) => setTimeout(r, 0));
});
/** Settles until `done` holds, a bounded number of times; fails saying so when it never does. */
async function settleUntil(done: () => boolean) {
  for (let i = 0; i < 200 && !done(); i++) await settle();
  expect(done()).toBe(true);
}

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(window, "alert").mockImplementation(() => {});
  stopRecording.mockClear();
  window.sessionStorage.clear();
  bridge = new FakeBridge({
    is_recording: false,
    parakeet_init: null,
    parakeet_has_available_models: true,
    start_recording_with_devices_and_meeting: null,
    // No announcement and rules that allow that: the consent step is skipped.
    api_get_announce_before_recording: false,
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

const meetings = [
  { id: "m 2", title: "Newest", created_at: "2026-01-02" },
  { id: "m1", title: "Older", created_at: "2026-01-01" },
];

const pressRecord = () => document.querySelector<HTMLButtonElement>('button[data-action="record"]')!.click();

/** Presses Record in the commit that shows the home page, before the page's effects run: a
 * user's click can land there. */
function PressOnCommit() {
  useLayoutEffect(pressRecord, []);
  return null;
}

/** Presses Record while the home page renders and is not yet shown, as a click that lands between
 * the slices of a navigation's render. */
function PressWhileRendering() {
  const pressed = useRef(false);
  if (!pressed.current) {
    pressed.current = true;
    pressRecord();
  }
  return null;
}

describe("HomePage", () => {
  it("hands the window to the newest meeting when idle", async () => {
    await render(meetings);
    await settle();
    expect(path).toBe("/meeting-details?id=m%202");
  });

  it("shows the empty state without meetings", async () => {
    await render();
    expect(container.querySelector('[data-screen="empty"] h1')?.textContent).toBe("Nothing yet.");
    expect(container.textContent).toContain("Meetings you record appear here, on this computer.");
  });

  it("stays on the page and records when opened to record, even with meetings", async () => {
    window.sessionStorage.setItem("autoStartRecording", "true");
    await render(meetings);
    await settle();
    expect(path).toBe("/");
    expect(window.sessionStorage.getItem("autoStartRecording")).toBeNull();
    expect(bridge.count("start_recording_with_devices_and_meeting")).toBe(1);
    expect(container.querySelector('[data-screen="recording"]')).not.toBeNull();
  });

  it("keeps the meetings when a start from another page is blocked: no empty state", async () => {
    window.sessionStorage.setItem("autoStartRecording", "true");
    bridge.answers.parakeet_has_available_models = false;
    bridge.answers.api_get_meetings = meetings.map((m) => ({ id: m.id, title: m.title, createdAt: m.created_at }));
    await render();
    await settle();
    expect(bridge.count("start_recording_with_devices_and_meeting")).toBe(0);
    expect(document.body.textContent).toContain("Speech Recognition Setup Required");
    expect(path).toBe("/");
    expect(container.querySelector('[data-screen="empty"]')).toBeNull();
    expect(container.textContent).not.toContain("Nothing yet.");
  });

  it("says in the dock why a start failed when the failure has no alert of its own", async () => {
    bridge.answers.start_recording_with_devices_and_meeting = () => {
      throw "TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED";
    };
    await render();
    await act(async () => window.dispatchEvent(new Event("start-recording-from-sidebar")));
    await settle();
    expect(state.status).toBe("error");
    expect(window.alert).not.toHaveBeenCalled();
    const message = container.querySelector('.dock [role="alert"]');
    expect(message?.textContent).toBe(
      "Speech recognition could not initialize. Restart Brisel. If the problem continues, repair or reinstall the app.",
    );
    // The dock is back to Record, ready for another try.
    expect(container.querySelector<HTMLButtonElement>('button[data-action="record"]')?.disabled).toBe(false);
  });

  it("a Record pressed before the settings are read starts once they are, with the stored engine", async () => {
    let answer: (c: unknown) => void = () => {};
    bridge.answers.api_get_transcript_choice = () => new Promise((r) => (answer = r));
    bridge.answers.whisper_init = null;
    bridge.answers.whisper_has_available_models = true;
    bridge.answers.parakeet_has_available_models = false;
    await render();
    await act(async () => window.dispatchEvent(new Event("start-recording-from-sidebar")));
    await settle();
    expect(bridge.count("start_recording_with_devices_and_meeting")).toBe(0);
    expect(bridge.count("parakeet_has_available_models")).toBe(0);
    await act(async () => answer({ provider: "localWhisper", model: "base" }));
    await settle();
    expect(bridge.count("whisper_has_available_models")).toBe(1);
    expect(bridge.count("start_recording_with_devices_and_meeting")).toBe(1);
    expect(state.status).toBe("recording");
  });

  it("records with the stored engine when the secret store cannot be read", async () => {
    const keyring = new Error("Could not read from the system keyring: The name org.freedesktop.secrets was not provided by any .service files");
    bridge.answers.api_get_transcript_config = keyring;
    bridge.answers.api_get_transcript_api_key = keyring;
    bridge.answers.api_get_transcript_choice = { provider: "localWhisper", model: "tiny" };
    bridge.answers.whisper_init = null;
    bridge.answers.whisper_has_available_models = true;
    await render();
    await settle();
    await act(async () => window.dispatchEvent(new Event("start-recording-from-sidebar")));
    await settle();
    expect(bridge.count("whisper_has_available_models")).toBe(1);
    expect(bridge.count("parakeet_has_available_models")).toBe(0);
    expect(bridge.count("api_get_transcript_api_key")).toBe(0);
    expect(document.body.textContent).not.toContain("Speech Recognition Setup Required");
    expect(state.status).toBe("recording");
  });

  it("says so when the stored engine cannot be read, and never records or sets up the default instead", async () => {
    const toastError = vi.spyOn(toast, "error");
    let reads = 0;
    bridge.answers.api_get_transcript_choice = () => {
      reads += 1;
      return Promise.reject(new Error("database is locked"));
    };
    await render();
    await settle();
    await act(async () => window.dispatchEvent(new Event("start-recording-from-sidebar")));
    await settle();
    // Read again at the press, then given up.
    expect(reads).toBe(2);
    expect(bridge.count("parakeet_has_available_models")).toBe(0);
    expect(bridge.count("start_recording_with_devices_and_meeting")).toBe(0);
    expect(bridge.count("api_save_transcript_config")).toBe(0);
    expect(document.body.textContent).not.toContain("Speech Recognition Setup Required");
    expect(toastError).toHaveBeenCalledWith("The transcription settings could not be read", expect.objectContaining({ description: "database is locked" }));
    expect(state.status).toBe("idle");

    // Once the read works again, the press records with what it reads.
    bridge.answers.api_get_transcript_choice = { provider: "parakeet", model: "parakeet-tdt-0.6b-v3-int8" };
    await act(async () => window.dispatchEvent(new Event("start-recording-from-sidebar")));
    await settle();
    expect(bridge.count("start_recording_with_devices_and_meeting")).toBe(1);
  });

  // A press is never lost, however it meets the page's mount, and it keeps the window on "/"
  // rather than handing it to the newest meeting.
  it.each([
    ["the moment the home page is shown", "/", <PressOnCommit />],
    ["on another page while the home page is rendering", "/elsewhere", <PressWhileRendering />],
  ])("records when Record is pressed %s", async (_when, at, besideHome) => {
    await render(meetings, { at, besideHome });
    if (at !== "/") await act(async () => go("/"));
    await settle();
    expect(bridge.count("start_recording_with_devices_and_meeting")).toBe(1);
    expect(path).toBe("/");
    expect(window.sessionStorage.getItem("autoStartRecording")).toBeNull();
    expect(container.querySelector('[data-screen="recording"]')).not.toBeNull();
  });

  it("starts once when Record is pressed twice quickly", async () => {
    await render();
    await act(async () => {
      window.dispatchEvent(new Event("start-recording-from-sidebar"));
      window.dispatchEvent(new Event("start-recording-from-sidebar"));
    });
    await settle();
    expect(bridge.count("start_recording_with_devices_and_meeting")).toBe(1);
    const args = bridge.calls.find((c) => c.cmd === "start_recording_with_devices_and_meeting")!.args;
    expect(args.meetingName).toMatch(/^Meeting - [A-Z][a-z]{2} \d{1,2}, \d{2}:\d{2}$/);
    expect(state.status).toBe("recording");
  });

  it("stops and saves through stop_recording when transcription fails while recording", async () => {
    const handler = vi.fn(async () => {});
    window.handleRecordingStop = handler;
    await render();
    await act(async () => window.dispatchEvent(new Event("start-recording-from-sidebar")));
    // The start runs through several answers and the page's renders; the error counts only once
    // the page records and watches for it (its toast's listener and the stop's).
    await settleUntil(() => state.status === "recording" && (bridge.listeners.get("transcription-error")?.size ?? 0) >= 2);
    await act(async () => bridge.emit("transcription-error", { phase: "active", error: "engine died", userMessage: "Transcription stopped" }));
    expect(stopRecording).toHaveBeenCalledTimes(1);
    expect(handler).not.toHaveBeenCalled();
    // The same error before any recording stops nothing.
    stopRecording.mockClear();
    await act(async () => state.setStatus("idle"));
    bridge.answers.is_recording = false;
    await act(async () => bridge.emit("transcription-error", { phase: "startup", userMessage: "x" }));
    expect(stopRecording).not.toHaveBeenCalled();
    delete window.handleRecordingStop;
  });

  it("opens the model dialog for an actionable error", async () => {
    await render();
    await act(async () => bridge.emit("transcription-error", { actionable: true, userMessage: "Pick a model first" }));
    await settle();
    expect(document.body.textContent).toContain("Speech Recognition Setup Required");
    expect(document.body.textContent).toContain("Pick a model first");
    expect([...document.querySelectorAll("button")].some((b) => b.textContent === "Cancel")).toBe(true);
  });

  it("skips the rest of the drain once", async () => {
    let answer: (v: unknown) => void = () => {};
    bridge.answers.skip_transcription_drain = () => new Promise((r) => (answer = r));
    await render();
    await act(async () => state.setStatus("stopping"));
    const skip = [...container.querySelectorAll("button")].find((b) => b.textContent === "Skip the rest");
    expect(container.querySelector('[data-screen="finishing"]')?.textContent).toContain("Listening back…");
    await act(async () => {
      skip!.click();
      skip!.click();
    });
    expect(bridge.count("skip_transcription_drain")).toBe(1);
    await act(async () => answer({ pending_chunks: 0, audio_saved: true }));
    expect([...container.querySelectorAll("button")].some((b) => b.textContent === "Skip the rest")).toBe(false);
  });
});
