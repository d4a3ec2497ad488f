// The Privacy tab and its two sub-pages against a bridge that answers from a table.
import { act } from "react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render, settle, type CommandTable, clickOn as click } from "../shell/support";

const toastError = vi.hoisted(() => vi.fn());
const toastSuccess = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { error: toastError, success: toastSuccess } }));
const { ThemeProvider } = await import("../../src/theme/ThemeProvider");
const { SettingsRouter } = await import("../../src/settings/SettingsRouter");
const { ErasePage, SEARCH_DELAY_MS } = await import("../../src/settings/privacy/ErasePage");
const { RecordPage } = await import("../../src/settings/privacy/RecordPage");

const buttons = () => [...document.querySelectorAll("button")];
const button = (label: string) => buttons().find((b) => b.textContent === label) as HTMLButtonElement;
const type = (field: HTMLInputElement, text: string) =>
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, text);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
const text = () => document.body.textContent ?? "";

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  toastError.mockReset();
  toastSuccess.mockReset();
});
afterEach(() => {
  vi.useRealTimers();
  removeBridge();
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("Privacy tab", () => {
  function privacy(impact: { sessions: number; recordings: number }, extra: CommandTable = {}) {
    const state = { audio: "keep" };
    const bridge = fakeBridge({
      api_get_retention: () => ({ settings: { audio: state.audio, text: "keep", deleteAudioAfterOutcome: false }, nextCount: 0, nextDate: null, holds: [] }),
      api_preview_retention: () => impact,
      api_set_retention: (a) => {
        state.audio = a.audio as string;
        return { settings: { audio: state.audio, text: "keep", deleteAudioAfterOutcome: false }, nextCount: 0, nextDate: null, holds: [] };
      },
      api_get_storage: () => ({ sessions: 1, bytes: 500, audioBytes: 0 }),
      api_get_timeline: () => [],
      api_get_processing_record: () => ({ processOn: "device", transcription: { onDevice: true }, outcome: { onDevice: true } }),
      get_remember_voices: () => true,
      ...extra,
    });
    return { ...bridge, state };
  }
  async function open() {
    await render(
      <ThemeProvider>
        <MemoryRouter initialEntries={["/settings/privacy"]}>
          <SettingsRouter initialPage="privacy" />
        </MemoryRouter>
      </ThemeProvider>,
    );
    await settle();
  }
  const period = (label: string) => [...document.querySelectorAll('[aria-label="Keep audio for"] [role=radio]')].find((b) => b.textContent === label)!;

  it("asks before a change that deletes at once, and Keep sends nothing", async () => {
    const { calls, state } = privacy({ sessions: 0, recordings: 2 });
    await open();
    expect(text()).toContain("1 meeting, no audio kept, all on this computer. Nothing leaves it unless you send it.");
    expect(text()).toContain("Storage1 meeting · 1 MB");
    await click(period("7 days"));
    expect(calls("api_preview_retention")).toEqual([{ audio: "7d" }]);
    expect(document.querySelector("[role=alertdialog]")!.textContent).toContain("Delete 2 recordings now?");
    await click(button("Keep"));
    expect(calls("api_set_retention")).toEqual([]);
    expect(state.audio).toBe("keep");

    await click(period("7 days"));
    await click(button("Delete"));
    expect(calls("api_set_retention")).toEqual([{ audio: "7d" }]);
    expect(period("7 days").getAttribute("aria-checked")).toBe("true");
  });

  it("applies a change that deletes nothing without a question", async () => {
    const { calls } = privacy({ sessions: 0, recordings: 0 });
    await open();
    await click(period("30 days"));
    expect(document.querySelector("[role=alertdialog]")).toBeNull();
    expect(calls("api_set_retention")).toEqual([{ audio: "30d" }]);
  });

  it("deletes everything only after the phrase, shows the result and a refusal under the input", async () => {
    let refuse = true;
    let wipeGate: Promise<void> = Promise.resolve();
    const { calls, emit } = privacy({ sessions: 0, recordings: 0 }, {
      api_delete_everything: async () => {
        if (refuse) throw "Type the phrase to confirm.";
        await wipeGate;
        return { sessionsDeleted: 3, sessionsHeld: 1, vocabularyDeleted: 0, dictationsDeleted: 0, voicesDeleted: 0, foldersLeft: 2 };
      },
    });
    await open();
    await click(button("Delete everything"));
    await click(button("Continue"));
    const input = document.querySelector("[role=dialog] input") as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    const confirm = () => [...document.querySelectorAll("[role=dialog] button")].find((b) => b.textContent === "Delete everything") as HTMLButtonElement;
    type(input, "delete everything!");
    expect(confirm().disabled).toBe(true);
    type(input, "  Delete Everything ");
    expect(confirm().disabled).toBe(false);
    await click(confirm());
    expect(text()).toContain("Type the phrase to confirm.");
    expect(calls("api_delete_everything")).toEqual([{ confirmation: "  Delete Everything " }]);

    refuse = false;
    let finish = () => {};
    const held = new Promise<void>((resolve) => (finish = resolve));
    wipeGate = held;
    await click(confirm());
    const bar = () => document.querySelector('[role=progressbar][aria-label="Deleting"]')!;
    expect(text()).toContain("Starting");
    expect(bar().getAttribute("aria-valuenow")).toBe("0");
    emit("wipe-progress", { done: 1, total: 4 });
    expect(text()).toContain("1 of 4");
    expect(bar().getAttribute("aria-valuenow")).toBe("25");
    await act(async () => finish());
    await settle();
    expect(text()).toContain("Deleted.");
    expect(text()).toContain("3 meetings deleted with their recordings. 1 meeting on legal hold was kept. 2 folders could not be emptied and are still on disk.");
  });

  it("forgetting voice prints tells how many went", async () => {
    privacy({ sessions: 0, recordings: 0 }, { forget_voice_prints: () => ({ voicePrintsDeleted: 1 }) });
    await open();
    await click(button("Forget"));
    await click([...document.querySelectorAll("[role=dialog] button")].find((b) => b.textContent === "Forget")!);
    expect(toastSuccess).toHaveBeenCalledWith("Forgot 1 voice print.");
  });
});

describe("Remove a person", () => {
  const found = (query: string) => ({ query, matches: [{ meetingId: "m1", title: "Standup", startedAt: "", lineCount: 2, mentionCount: 1, held: false }], totalLines: 2, voicePrints: 0, otherMentions: 0 });
  const voices = [
    { id: "speaker-me", name: "Me", named: true, sessions: 4 },
    { id: "v1", name: "A", named: true, sessions: 1 },
    { id: "v2", name: "Alice", named: true, sessions: 2 },
  ];
  const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
  async function openWith(search: (query: string) => unknown) {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const bridge = fakeBridge({
      api_list_voices: () => voices,
      api_list_erasure_receipts: () => [],
      api_erasure_search: (a) => search(a.query as string),
    });
    await render(<ErasePage />);
    await advance(0);
    return bridge;
  }
  const nameField = () => document.querySelector('input[aria-label="Their name"]') as HTMLInputElement;

  it("offers named voices only, and types a name after the last pill", async () => {
    await openWith(found);
    const pills = [...document.querySelectorAll('[aria-label="Who asked"] [role=radio]')].map((p) => p.textContent);
    expect(pills).toEqual(["Alice · 2", "Someone else"]);
    expect(nameField()).toBeNull();
    await act(async () => button("Someone else").click());
    expect(nameField()).not.toBeNull();
  });

  it("searches once for the name typed last within the quiet time", async () => {
    const { calls } = await openWith(found);
    await act(async () => button("Someone else").click());
    type(nameField(), "Al");
    await advance(SEARCH_DELAY_MS - 100);
    type(nameField(), "Ali");
    await advance(SEARCH_DELAY_MS);
    expect(calls("api_erasure_search")).toEqual([{ query: "Ali" }]);
    expect(text()).toContain("Ali · 1 meeting · 2 lines · 0 voice prints");
  });

  it("follows the run's progress, then shows the receipt and starts afresh", async () => {
    let finish: (v: unknown) => void = () => {};
    const receipts: unknown[] = [];
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const { calls, emit } = fakeBridge({
      api_list_voices: () => voices,
      api_list_erasure_receipts: () => receipts,
      api_erasure_search: (a) => ({ ...found(a.query as string), matches: [...found("").matches, { ...found("").matches[0], meetingId: "m2" }] }),
      api_erasure_apply: () => new Promise((resolve) => (finish = resolve)),
    });
    await render(<ErasePage />);
    await advance(0);
    await act(async () => button("Alice · 2").click());
    await advance(SEARCH_DELAY_MS);
    await act(async () => button("Replace the name in 2 meetings").click());
    await act(async () => [...document.querySelectorAll("[role=alertdialog] button")].find((b) => b.textContent === "Replace the name in 2 meetings")!.dispatchEvent(new MouseEvent("click", { bubbles: true })));
    await advance(0);
    const meter = () => document.querySelector('[role=progressbar][aria-label="Working"]');
    expect(meter()!.getAttribute("aria-valuenow")).toBe("0");
    expect(text()).toContain("0 of 2");
    expect(document.querySelector('[aria-label="Who asked"] [role=radio]')!.hasAttribute("disabled")).toBe(true);
    emit("erasure-progress", { done: 1, total: 2 });
    expect(text()).toContain("1 of 2");
    expect(meter()!.getAttribute("aria-valuenow")).toBe("50");

    const receipt = { id: "r1", appliedAt: "2027-03-05T14:07:00", mode: "replace", sessionsActed: 2, linesRemoved: 0, mentionsReplaced: 3, outcomesQueued: 0, outcomesBlanked: 0, voicePrintsDeleted: 0, otherRecordsScrubbed: 0, complete: true, skippedHeld: [{ title: "Board" }] };
    receipts.push(receipt);
    await act(async () => finish(receipt));
    await advance(0);
    expect(calls("api_erasure_apply")).toEqual([{ query: "Alice", mode: "replace" }]);
    expect(meter()).toBeNull();
    expect(text()).toContain("DoneName replaced with a neutral speaker in 2 meetings. 1 meeting skipped — on legal hold.Receipt saved");
    expect(text()).toContain("On hold: Board");
    expect(document.querySelector('[aria-label="Who asked"] [aria-checked=true]')!.textContent).toBe("Someone else");
    expect((document.querySelector('input[aria-label="Their name"]') as HTMLInputElement).value).toBe("");
    expect(calls("api_list_erasure_receipts")).toHaveLength(2);
  });

  it("says a recording or import in progress cannot be included, and offers no run until it ends", async () => {
    for (const running of ["is_recording", "is_import_in_progress_command"]) {
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      fakeBridge({ api_list_voices: () => [], api_list_erasure_receipts: () => [], api_erasure_search: (a) => found(a.query as string), [running]: () => true });
      await render(<ErasePage />);
      await advance(0);
      type(nameField(), "Alice");
      await advance(SEARCH_DELAY_MS);
      expect(text()).toContain("A recording or import in progress cannot be included. Wait until it ends, then remove the person.");
      expect(button("Replace the name in 1 meeting").disabled).toBe(true);
      removeBridge();
      document.body.innerHTML = "";
      vi.useRealTimers();
    }
  });

  it("drops a late answer for an earlier name", async () => {
    const pending: Record<string, (v: unknown) => void> = {};
    const { calls } = await openWith((q) => new Promise((resolve) => (pending[q] = resolve)));
    await act(async () => button("Someone else").click());
    type(nameField(), "Al");
    await advance(SEARCH_DELAY_MS);
    type(nameField(), "Ali");
    await advance(SEARCH_DELAY_MS);
    expect(calls("api_erasure_search")).toEqual([{ query: "Al" }, { query: "Ali" }]);
    await act(async () => pending.Al(found("Al")));
    expect(text()).toContain("Searching…");
    expect(button("Clean up the other records").disabled).toBe(true);
    await act(async () => pending.Ali(found("Ali")));
    expect(text()).toContain("Ali · 1 meeting");
    expect(button("Replace the name in 1 meeting").disabled).toBe(false);
  });
});

describe("Processing record page", () => {
  it("shows the record and the trail of the chosen meeting, dropping an answer for one no longer chosen", async () => {
    const pending: Record<string, (v: unknown) => void> = {};
    const { calls } = fakeBridge({
      api_get_processing_record: () => ({ deviceKind: "Mac", transcription: { engine: "whisper", model: "whisper-large-v3", onDevice: true }, processOn: "device" }),
      api_get_timeline: () => [
        { id: "old", title: "Old", startedAt: "2027-01-01T10:00:00Z" },
        { id: "new", title: "New", startedAt: "2027-03-01T10:00:00Z" },
      ],
      api_get_audit_trail: (a) => new Promise((resolve) => (pending[a.meetingId as string] = resolve)),
    });
    await render(<RecordPage />);
    await settle();
    expect(text()).toContain("On this Mac. Transcription with whisper-large-v3. No outcome model is set up.");
    expect(text()).toContain("Audit trail · New");
    expect(calls("api_get_audit_trail")).toEqual([{ meetingId: "new" }]);

    await click(buttons().find((b) => b.textContent?.startsWith("Meeting"))!);
    await click([...document.querySelectorAll("[role=radio]")].find((b) => b.textContent?.startsWith("Old"))!);
    expect(text()).toContain("Audit trail · Old");
    await act(async () => pending.new([{ at: "2027-03-01T10:00:00Z", kind: "started", detail: {} }]));
    expect(text()).not.toContain("Meeting started");
    await act(async () => pending.old([{ at: "2027-01-01T10:00:00Z", kind: "started", detail: { source: "import" } }]));
    expect(text()).toContain("Meeting imported");
  });
});
