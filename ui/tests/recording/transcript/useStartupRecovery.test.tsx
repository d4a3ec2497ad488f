// The home page's recovery hook against the real recovery copy (an in-memory IndexedDB) and a fake
// bridge: a copy too young at the first look is saved once it has settled, with nothing else happening.
import "fake-indexeddb/auto";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { RecordingStateProvider } from "../../../src/recording/state/RecordingStateProvider";
import { SidebarProvider } from "../../../src/recording/state/SidebarProvider";
import { recoveryStore } from "../../../src/recording/transcript/RecoveryStore";
import { SETTLE_MS, useStartupRecovery } from "../../../src/recording/transcript/startupRecovery";
import { FakeBridge } from "../../home/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const T = Date.UTC(2026, 0, 5, 9, 0, 0);

beforeEach(() => {
  // The page's own timers and clock are faked; the in-memory database's tasks still run.
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  vi.setSystemTime(T);
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  delete window.__BRISEL_INTERNALS__;
  vi.restoreAllMocks();
  vi.useRealTimers();
});

function Recovery() {
  useStartupRecovery();
  return null;
}

it("tries a copy written just before the restart again once it has settled", async () => {
  const savedAt: number[] = [];
  const bridge = new FakeBridge({
    get_recording_state: { is_recording: false },
    api_get_meetings: [],
    recording_session_peek_pending_stop: false,
    is_recording: false,
    get_meeting_folder_path: null,
    api_save_transcript: () => {
      savedAt.push(Date.now());
      return { meeting_id: "recovered" };
    },
  });
  window.__BRISEL_INTERNALS__ = { invoke: bridge.invoke, listen: bridge.listen };
  // Written 1 s before this start: too young for the first look.
  await recoveryStore.saveTranscript("meeting-1", { text: "said just before the crash", sequence_id: 1 });
  await recoveryStore.saveMeetingMetadata({
    meetingId: "meeting-1",
    title: "Cut short",
    startTime: T - 60_000,
    lastUpdated: T - 1_000,
    transcriptCount: 1,
    savedToSQLite: false,
  });

  const root = createRoot(document.createElement("div"));
  await act(async () =>
    root.render(
      <MemoryRouter>
        <RecordingStateProvider>
          <SidebarProvider>
            <Recovery />
          </SidebarProvider>
        </RecordingStateProvider>
      </MemoryRouter>,
    ),
  );
  // Each check moves the faked time on a little; the recording state never changes meanwhile.
  await vi.waitFor(() => expect(savedAt).toHaveLength(1), { timeout: 20_000, interval: 50 });
  expect(savedAt[0]).toBeGreaterThanOrEqual(T - 1_000 + SETTLE_MS);
  expect(bridge.calls.find((c) => c.cmd === "api_save_transcript")?.args).toMatchObject({
    meetingTitle: "Cut short",
    transcripts: [expect.objectContaining({ text: "said just before the crash" })],
  });
  expect(await recoveryStore.getAllMeetings()).toEqual([]);
  act(() => root.unmount());
}, 30_000);
