import { act, useSyncExternalStore } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DropOverlay, takeDrop } from "../../src/import/DropOverlay";
import { ImportDialog } from "../../src/import/ImportDialog";
import { Analytics } from "../../src/analytics/Analytics";
import { ImportDialogProvider, useImportDialog, useImportDialogState } from "../../src/import/ImportDialogProvider";
import { FORMAT_NAMES, fileLine, importRequest, isImportable, stageText, todayText, type FileInfo } from "../../src/import/importFormats";
import { ImportJobProvider, useImportJob } from "../../src/import/ImportJobProvider";
import { ImportRow } from "../../src/import/ImportRow";
import { InboxWatcher } from "../../src/import/InboxWatcher";
import { fakeBridge, removeBridge, render, type CommandTable, type Rendered } from "../shell/support";

const toasts = vi.hoisted(() => ({ info: vi.fn(), success: vi.fn(), error: vi.fn(), warning: vi.fn() }));
vi.mock("sonner", async (original) => ({ ...(await original<typeof import("sonner")>()), toast: Object.assign(vi.fn(), toasts) }));

// The recording as the import parts see it, moved by the tests.
const recording = vi.hoisted(() => {
  let state = { isRecording: false, status: "idle", isStartingRecording: false };
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(next: Partial<typeof state>) {
      state = { ...state, ...next };
      listeners.forEach((l) => l());
    },
    subscribe(l: () => void) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
});
vi.mock("../../src/recording/state/RecordingStateProvider", () => ({
  useRecordingState: () => useSyncExternalStore(recording.subscribe, recording.get),
}));
const refetchMeetings = vi.hoisted(() => vi.fn(async () => {}));
vi.mock("../../src/recording/state/SidebarProvider", () => ({ useSidebar: () => ({ refetchMeetings }) }));
const config = vi.hoisted(() => ({ isAutoSummary: false, selectedLanguage: "auto", transcriptModelConfig: { provider: "localWhisper", model: "small" } }));
vi.mock("../../src/config/ConfigProvider", () => ({ useConfig: () => config }));

describe("import rules", () => {
  it.each([
    ["/home/u/Calls/standup.M4A", true],
    ["C:\\calls\\retro.wav", true],
    ["/tmp/.hidden", false],
    ["/tmp/.m4a", false],
    ["/tmp/x.", false],
    ["/tmp/notes.txt", true],
    ["/tmp/slides.pdf", false],
    ["/tmp/a.b/noext", false],
  ])("%s importable: %s", (path, yes) => expect(isImportable(path)).toBe(yes));

  it("stage texts", () => {
    expect(["copying", "resampling", "vad", "saving", "aligning", undefined].map(stageText)).toEqual([
      "Copying the file",
      "Decoding audio",
      "Transcribing on device",
      "Saving the meeting",
      "aligning",
      "Reading the file where it sits.",
    ]);
  });

  it.each([
    [6.0, 271_404, "wav", "6 s · 265 KB"],
    [0.4, 300, "wav", "1 s · 1 KB"],
    [59.4, 1_048_576, "m4a", "59 s · 1 MB"],
    [89, 15_000_000, "mp3", "1 min · 14 MB"],
    [3_600, 60_000_000, "m4a", "60 min · 57 MB"],
    [0, 2_048, "srt", "Transcript · 2 KB"],
  ])("a file of %s s and %s bytes (%s) reads %s", (duration_seconds, size_bytes, format, line) => {
    expect(fileLine({ path: "/in/x", filename: "x", duration_seconds, size_bytes, format })).toBe(line);
  });

  const file: FileInfo = { path: "/in/Weekly sync.m4a", filename: "Weekly sync.m4a", duration_seconds: 90, size_bytes: 3_000_000, format: "m4a" };
  const form = { title: "  ", date: "", tag: null, language: "de", modelChoice: "localWhisper:small" };
  const fallback = { provider: "localWhisper", model: "large-v3" };
  it.each([
    ["today sends no creation time; an empty title takes the file's name", { date: todayText() }, { title: "Weekly sync", createdAt: null, language: "de", model: "small" }],
    ["an earlier date is sent", { date: "2020-02-03", title: " Retro " }, { title: "Retro", createdAt: "2020-02-03" }],
    ["a Parakeet model sends no language", { modelChoice: "parakeet:parakeet-tdt-0.6b-v3-int8" }, { provider: "parakeet", language: null }],
    ["auto sends no language", { language: "auto" }, { language: null }],
    ["no choice takes the configuration", { modelChoice: "" }, { provider: "localWhisper", model: "large-v3" }],
  ])("%s", (_, change, expected) => {
    expect(importRequest(file, { ...form, ...change }, fallback)).toMatchObject(expected);
  });

  it("a drop takes the first importable path, else lists the 23 formats", () => {
    const open = vi.fn();
    takeDrop(["/tmp/.hidden", "/tmp/talk.M4A", "/tmp/b.wav"], open);
    expect(open).toHaveBeenCalledWith("/tmp/talk.M4A");
    takeDrop(["/tmp/slides.pdf"], open);
    expect(FORMAT_NAMES).toHaveLength(23);
    expect(toasts.error).toHaveBeenCalledWith("Please drop an audio file or a transcript", {
      description: "Supported formats: MP4, M4A, M4B, MOV, 3GP, WAV, MP3, FLAC, OGG, OGA, Opus, AAC, AIFF, AIF, CAF, AMR, 3GA, MKV, WebM, WMA, SRT, VTT, TXT",
    });
    takeDrop([], open);
    expect(toasts.error).toHaveBeenCalledOnce();
    expect(open).toHaveBeenCalledOnce();
  });
});

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

describe("the import parts", () => {
  let view: Rendered | undefined;
  let dialog: ReturnType<typeof useImportDialog>;
  let job: ReturnType<typeof useImportJob>;
  let dialogState: ReturnType<typeof useImportDialogState>;
  const Probe = () => {
    dialog = useImportDialog();
    dialogState = useImportDialogState();
    job = useImportJob();
    return null;
  };
  const info = (path: string): FileInfo => ({ path, filename: path.split("/").pop()!, duration_seconds: 125, size_bytes: 2_500_000, format: "wav" });
  const table = (extra: CommandTable = {}): CommandTable => ({
    api_list_tags: () => ["Sales", "Hiring"],
    whisper_get_available_models: () => [{ name: "small", size_mb: 466, status: "Available" }, { name: "large-v3", status: "Missing" }],
    parakeet_get_available_models: () => [],
    validate_audio_file_command: (a) => info(a.path as string),
    import_discard_inbox_file: () => null,
    track_event: () => null,
    ...extra,
  });

  async function mount(commands: CommandTable) {
    const bridge = fakeBridge(table(commands));
    view = await render(
      <ImportDialogProvider>
        <ImportJobProvider>
          <Probe />
          <ImportRow />
          <DropOverlay />
          <ImportDialog />
          <InboxWatcher />
        </ImportJobProvider>
      </ImportDialogProvider>,
    );
    await flush();
    return bridge;
  }
  const text = () => document.body.textContent ?? "";
  const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label);

  beforeEach(() => {
    recording.set({ isRecording: false, status: "idle", isStartingRecording: false });
    config.isAutoSummary = false;
    Analytics.initialized = true;
  });
  afterEach(() => {
    view?.unmount();
    view = undefined;
    removeBridge();
    Object.values(toasts).forEach((t) => t.mockReset());
    refetchMeetings.mockClear();
    Analytics.reset();
  });

  it("a preselected file shows with its suggested title; starting runs the job to its done line", async () => {
    const bridge = await mount({ start_import_audio_command: () => null });
    act(() => dialog.openImportDialog("/inbox/Quarterly review.wav"));
    await flush();
    expect(text()).toContain("Quarterly review.wav");
    expect(text()).toContain("2 min · 2.4 MB");
    expect(document.querySelector<HTMLInputElement>('input[aria-label="Title"]')!.value).toBe("Quarterly review");
    expect(document.querySelector<HTMLSelectElement>("select")!.value).toBe("localWhisper:small");

    await act(async () => button("Write it up")!.click());
    await flush();
    expect(bridge.calls("start_import_audio_command")).toEqual([
      { sourcePath: "/inbox/Quarterly review.wav", title: "Quarterly review", language: null, model: "small", provider: "localWhisper", tag: null, createdAt: null },
    ]);
    // A started import keeps its file.
    expect(bridge.calls("import_discard_inbox_file")).toEqual([]);
    expect(bridge.calls("track_event")).toEqual([
      {
        eventName: "import_audio_started",
        properties: { file_size_bytes: "2500000", duration_seconds: "125", language: "auto", model_provider: "localWhisper", model_name: "small" },
      },
    ]);

    bridge.emit("import-progress", { stage: "transcribing", progress_percentage: 41.6 });
    expect(job.job).toEqual({ name: "Quarterly review", step: "Transcribing on device", percent: 42 });
    expect(document.querySelector('[data-import="running"]')?.textContent).toContain("Importing Quarterly review");
    bridge.emit("import-complete", { meeting_id: "m1", title: "x", duration_seconds: 125, segments_count: 3 });
    await flush();
    expect(job.status).toBe("complete");
    expect(document.querySelector('[data-import="done"]')?.textContent).toBe("Quarterly review is imported.");
    expect(refetchMeetings).toHaveBeenCalled();
  });

  it.each([
    ["written up", () => ({ message: "ok", process_id: "p" }), "Weekly is written up."],
    ["imported when the outcome cannot start", () => Promise.reject("There is no transcript to write an outcome from yet"), "Weekly is imported."],
  ])("with automatic write-ups on, an import ends %s", async (_, write, line) => {
    config.isAutoSummary = true;
    const bridge = await mount({
      start_import_audio_command: () => null,
      api_get_session: () => ({ lines: [] }),
      api_get_meeting_summary_language: () => ({ value: null }),
      api_get_meeting_detected_summary_language: () => ({ value: null }),
      api_write_outcome: write,
    });
    await act(() => job.begin({ sourcePath: "/a.wav", title: "Weekly", language: null, model: "small", provider: "localWhisper", tag: null, createdAt: null }));
    bridge.emit("import-complete", { meeting_id: "m2", title: "w", duration_seconds: 1, segments_count: 1 });
    await flush();
    expect(bridge.calls("api_write_outcome")).toEqual([{ meetingId: "m2", summaryLanguage: null }]);
    expect(job.doneLine).toBe(line);
    expect(toasts.error.mock.calls.map((c) => c[0])).toEqual(line.endsWith("imported.") ? ["The outcome could not be written"] : []);
  });

  it("closing the dialog unused hands back only its own file; a cancelled picker closes the dialog", async () => {
    let answer!: (v: unknown) => void;
    const bridge = await mount({ select_and_validate_audio_command: () => new Promise((r) => (answer = r)) });
    act(() => dialog.openImportDialog("/inbox/a.wav"));
    await flush();
    act(() => dialog.openImportDialog("/inbox/b.wav"));
    await flush();
    expect(bridge.calls("import_discard_inbox_file")).toEqual([{ path: "/inbox/a.wav" }]);
    await act(async () => document.querySelector<HTMLButtonElement>(".sheet-scrim")!.click());
    await flush();
    expect(bridge.calls("import_discard_inbox_file")).toEqual([{ path: "/inbox/a.wav" }, { path: "/inbox/b.wav" }]);

    act(() => dialog.openImportDialog());
    await flush();
    expect(bridge.calls("select_and_validate_audio_command")).toHaveLength(1);
    expect(dialogState.open).toBe(true);
    answer(null);
    await flush();
    expect(dialogState.open).toBe(false);
    expect(bridge.calls("import_discard_inbox_file")).toHaveLength(2);
  });

  it("a file opened during a recording waits with one toast and opens after the save; an unreadable one is discarded", async () => {
    recording.set({ isRecording: true, status: "recording" });
    const queue: (string | null)[] = ["/inbox/notes.pdf", "/inbox/call.m4a"];
    const bridge = await mount({ import_take_pending_file: () => queue.shift() ?? null });
    expect(bridge.calls("import_discard_inbox_file")).toEqual([{ path: "/inbox/notes.pdf" }]);
    expect(toasts.error).toHaveBeenCalledWith("Brisel cannot read that file", { description: "Send an audio or video recording, or a text transcript." });

    bridge.emit("import-file-opened", null);
    await flush();
    bridge.emit("import-file-opened", null);
    await flush();
    expect(toasts.info.mock.calls).toEqual([["Your file is ready. It opens when this recording is done."]]);
    expect(dialogState.open).toBe(false);
    act(() => recording.set({ isRecording: false, status: "saving" }));
    await flush();
    expect(dialogState.open).toBe(false);
    act(() => recording.set({ status: "idle" }));
    await flush();
    expect(text()).toContain("call.m4a");
    expect(toasts.info).toHaveBeenCalledOnce();
  });

  it.each([
    ["the cloud", { effective: "cloud" }, "It is sent to Brisel Cloud to be written up, and deleted from there once it is transcribed."],
    ["the device", { effective: "device" }, "It is read here on this computer and never uploaded."],
    ["the device when the question fails", undefined, "It is read here on this computer and never uploaded."],
  ])("before a file is chosen, the dialog promises %s", async (_, where, promise) => {
    const bridge = await mount({
      select_and_validate_audio_command: () => new Promise(() => {}),
      ...(where ? { api_get_process_on: () => where } : {}),
    });
    act(() => dialog.openImportDialog());
    await flush();
    // One title, the sheet's; the footnote says what brings a file in here: a drop.
    expect([...document.querySelectorAll(".sheet h2, .sheet h1")].map((h) => h.textContent)).toEqual(["Bring a recording"]);
    expect(text()).toContain(promise);
    expect(document.querySelector(".import-empty .footnote")?.textContent).toBe("Or drop an audio or video file anywhere on this window.");
    expect(bridge.calls("api_get_process_on")).toHaveLength(1);
  });

  it("a drop opens the dialog for the file; the overlay follows the drag", async () => {
    const bridge = await mount({});
    bridge.emit("shell:drag-enter", null);
    expect(text()).toContain("Drop it anywhere.");
    bridge.emit("shell:drag-leave", null);
    expect(text()).not.toContain("Drop it anywhere.");
    bridge.emit("shell:drag-enter", null);
    bridge.emit("shell:drag-drop", { paths: ["/tmp/.hidden", "/home/u/Talk.M4A"] });
    await flush();
    expect(text()).not.toContain("Drop it anywhere.");
    expect(bridge.calls("validate_audio_file_command")).toEqual([{ path: "/home/u/Talk.M4A" }]);
  });
});
