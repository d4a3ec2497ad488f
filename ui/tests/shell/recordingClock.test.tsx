// The dock, the recording screen, the finishing view and the sidebar show one clock: the real
// recording state, fed by the back end's polled figures and events, with the page's own timers faked.
import { ImportDialogProvider } from "../../src/import/ImportDialogProvider";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { ConfigProvider } from "../../src/config/ConfigProvider";
import { RecordingScreen } from "../../src/home/RecordingScreen";
import { RecordingStateProvider, useRecordingState } from "../../src/recording/state/RecordingStateProvider";
import { SidebarProvider } from "../../src/recording/state/SidebarProvider";
import { TranscriptProvider } from "../../src/recording/transcript/TranscriptProvider";
import { RecordingRow } from "../../src/sessions/SessionsList";
import { clockText, useRecordingClock } from "../../src/shell/clock";
import { Dock } from "../../src/shell/Dock";
import { FakeBridge } from "../home/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let bridge: FakeBridge;
let root: Root;
let container: HTMLDivElement;
const backend = { is_recording: true, is_paused: false, is_active: true, recording_duration: 10, active_duration: 10 };

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  Object.assign(backend, { is_paused: false, is_active: true, active_duration: 10 });
  bridge = new FakeBridge({
    get_recording_state: () => ({ ...backend }),
    api_get_meetings: [],
    api_get_process_on: { effective: "local" },
    get_active_audio_output: { is_bluetooth: false },
    recording_storage_status: { freeBytes: 10e9 },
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
  vi.useRealTimers();
});

const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const emit = (event: string) => act(async () => bridge.emit(event, null));
const shown = () => ({
  dock: container.querySelector(".dock-status")?.textContent,
  screen: container.querySelector('[role="timer"]')?.textContent,
});

it("shows one clock in the dock and on the recording screen, through a pause and a resume", async () => {
  await act(async () =>
    root.render(
      <MemoryRouter>
        <RecordingStateProvider>
          <TranscriptProvider>
            <ConfigProvider>
              <SidebarProvider>
                <ImportDialogProvider>
                  <Dock />
                </ImportDialogProvider>
                <RecordingScreen />
              </SidebarProvider>
            </ConfigProvider>
          </TranscriptProvider>
        </RecordingStateProvider>
      </MemoryRouter>,
    ),
  );
  await wait(0);
  // A window opened during a recording: both start at the back end's figure.
  expect(shown()).toEqual({ dock: "00:10", screen: "00:10" });

  // The back end's figure stays 10 s (its polls bring nothing new): both count on locally.
  await wait(1_600);
  expect(shown()).toEqual({ dock: "00:11", screen: "00:11" });

  // Paused: both hold the second they showed, not the back end's older figure.
  Object.assign(backend, { is_paused: true, is_active: false });
  await emit("recording-paused");
  await wait(5_000);
  expect(shown()).toEqual({ dock: "00:11", screen: "00:11" });

  // The back end's paused figure, then a resume: both go on together from it.
  backend.active_duration = 11.7;
  await wait(500);
  Object.assign(backend, { is_paused: false, is_active: true });
  await emit("recording-resumed");
  await wait(600);
  expect(shown()).toEqual({ dock: "00:12", screen: "00:12" });
  // The page's time is faked; rendering the real providers on a loaded machine is not.
}, 30_000);

it("holds the length from Done while the stop waits for the last lines, and the sidebar says it is saving", async () => {
  // The stop is held: the back end answers nothing yet, still says it records and its figure counts on.
  let release: () => void = () => {};
  bridge.answers.stop_recording = () => new Promise<void>((done) => (release = done));
  const Finishing = () => <p data-probe="finishing">{clockText(useRecordingClock(useRecordingState().clock))}</p>;
  await act(async () =>
    root.render(
      <MemoryRouter>
        <RecordingStateProvider>
          <TranscriptProvider>
            <ConfigProvider>
              <SidebarProvider>
                <ImportDialogProvider>
                  <Dock />
                  <RecordingRow />
                </ImportDialogProvider>
                <Finishing />
              </SidebarProvider>
            </ConfigProvider>
          </TranscriptProvider>
        </RecordingStateProvider>
      </MemoryRouter>,
    ),
  );
  await wait(1_600);
  const finishing = () => container.querySelector('[data-probe="finishing"]')?.textContent;
  const row = () => container.querySelector("[data-recording-row]");
  expect([finishing(), row()?.getAttribute("data-recording-row"), row()?.textContent]).toEqual(["00:11", "recording", "Recording · live00:11"]);

  act(() => (container.querySelector('button[data-action="stop"]') as HTMLButtonElement).click());
  for (const seconds of [20, 40, 70]) {
    backend.active_duration = seconds;
    await wait(10_000);
    expect(finishing()).toBe("00:11");
    expect([row()?.getAttribute("data-recording-row"), row()?.textContent]).toEqual(["saving", "Saving the meeting…"]);
  }
  await act(async () => release());
}, 30_000);
