import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { BriselInternals, IpcEvent } from "../../../src/lib/ipc";
import { RecordingStateProvider } from "../../../src/recording/state/RecordingStateProvider";
import {
  TRANSCRIPT_LISTENER_ALERT,
  TranscriptProvider,
  useTranscripts,
  type TranscriptsValue,
} from "../../../src/recording/transcript/TranscriptProvider";
import type { LiveTranscriptDeps } from "../../../src/recording/transcript/liveTranscript";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The shell's bridge as the pages see it: events go to the registered handlers; `refuse` makes one
// event's registration fail.
function fakeBridge(refuse?: string) {
  const handlers = new Map<string, Set<(e: IpcEvent<unknown>) => void>>();
  const internals: BriselInternals = {
    invoke: async () => null,
    listen: (event, handler) => {
      if (event === refuse) throw new Error("no bridge for that");
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)!.delete(handler);
    },
  };
  window.__BRISEL_INTERNALS__ = internals;
  return { emit: (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h({ event, payload })), handlers };
}

const deps: LiveTranscriptDeps = {
  invoke: (async () => null) as never,
  recovery: { saveMeetingMetadata: async () => {}, saveTranscript: async () => {}, setFolderPath: async () => {}, markMeetingSaved: async () => {} },
  enqueueWrite: (w) => w(),
  session: window.sessionStorage,
  now: () => Date.now(),
};

let root: Root | undefined;
let seen: TranscriptsValue | undefined;
function Probe() {
  seen = useTranscripts();
  return null;
}
async function mount() {
  const el = document.createElement("div");
  root = createRoot(el);
  await act(async () =>
    root!.render(
      <MemoryRouter>
        <RecordingStateProvider>
          <TranscriptProvider deps={deps}>
            <Probe />
          </TranscriptProvider>
        </RecordingStateProvider>
      </MemoryRouter>,
    ),
  );
}

afterEach(async () => {
  await act(async () => root?.unmount());
  root = undefined;
  delete window.__BRISEL_INTERNALS__;
  vi.restoreAllMocks();
});

describe("TranscriptProvider", () => {
  it("shows the lines of the events, flushes on demand, and stops listening when unmounted", async () => {
    const { emit, handlers } = fakeBridge();
    await mount();
    await act(async () => {
      emit("transcript-update", { text: "second", timestamp: "00:03", sequence_id: 2, chunk_start_time: 3 });
      emit("transcript-update", { text: "first", timestamp: "00:00", sequence_id: 1, chunk_start_time: 0 });
    });
    let flushed: readonly unknown[] = [];
    await act(async () => {
      flushed = seen!.flushBuffer();
    });
    expect(flushed.map((l) => (l as { text: string }).text)).toEqual(["first", "second"]);
    expect(seen!.transcripts).toBe(flushed);
    expect(seen!.transcriptsRef.current).toBe(flushed);
    await act(async () => seen!.clearTranscripts());
    expect(seen!.transcripts).toEqual([]);
    await act(async () => root!.unmount());
    root = undefined;
    expect([...handlers.values()].every((s) => s.size === 0)).toBe(true);
  });

  it("alerts when the transcript listener cannot be set up", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const alert = vi.spyOn(window, "alert").mockImplementation(() => {});
    fakeBridge("transcript-update");
    await mount();
    expect(alert).toHaveBeenCalledWith(TRANSCRIPT_LISTENER_ALERT);
  });

  it("fails outside its provider with the hook's message", () => {
    const el = document.createElement("div");
    const r = createRoot(el);
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => act(() => r.render(<Probe />))).toThrow("useTranscripts must be used within TranscriptProvider");
  });
});
