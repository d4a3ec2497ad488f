import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { act } from "react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render as renderRoot, settle, type CommandTable, type Rendered } from "../shell/support";

// Every root is unmounted before the document is cleared, so no late commit finds its nodes gone.
const mounted: Rendered[] = [];
const render = async (node: Parameters<typeof renderRoot>[0]) => {
  const r = await renderRoot(node);
  mounted.push(r);
  return r;
};

vi.mock("../../src/config/ConfigProvider", () => ({ useConfig: () => ({ selectedLanguage: "auto", transcriptModelConfig: { provider: "parakeet" } }) }));
const sidebar = vi.hoisted(() => ({ refetchMeetings: vi.fn(async () => {}), setCurrentMeeting: vi.fn() }));
vi.mock("../../src/recording/state/SidebarProvider", () => ({ NEW_CALL: { id: "intro-call", title: "+ New Call" }, useSidebar: () => sidebar }));
const toast = vi.hoisted(() => Object.assign(vi.fn(), { error: vi.fn(), success: vi.fn(), warning: vi.fn(), loading: vi.fn(), dismiss: vi.fn() }));
vi.mock("sonner", () => ({ toast }));
vi.mock("../../src/ask/AskBar", () => ({ AskBar: () => null }));

const { MeetingPage } = await import("../../src/meeting/MeetingPage");

let path = "";
function Where() {
  const l = useLocation();
  path = l.pathname + l.search;
  return null;
}

const line = (id: string, t: number, text: string, extra: Record<string, unknown> = {}) => ({ id, t, text, speakerId: "s1", speakerName: "Speaker 1", ...extra });
const baseSession = {
  id: "m1",
  title: "Budget",
  startedAt: "2026-03-03T10:00:00",
  duration: 2520,
  lines: [line("l1", 0, "hello"), line("l2", 5, "there")],
  speakers: [{ id: "s1", name: "Speaker 1" }],
  outcome: { status: "completed", summary: "We agreed.", decisions: [{ text: "Keep it" }], actions: [{ text: "Draft" }, { text: "Send it", owner: "Ana" }] },
};

let bridge: ReturnType<typeof fakeBridge>;
function setup(commands: CommandTable = {}, session: Record<string, unknown> = baseSession) {
  bridge = fakeBridge({
    api_get_session: () => session,
    api_list_tags: () => [],
    api_mark_meeting_opened: () => null,
    api_list_destinations: () => [
      { id: "d1", name: "Team Slack", url: "https://hooks.slack.example/x", enabled: true },
      { id: "d2", name: "Notion notes", url: "https://notion.example/y", enabled: true },
    ],
    api_get_session_voices: () => [],
    api_get_calendar_attendee_suggestions: () => null,
    api_get_microsoft_calendar_attendee_suggestions: () => null,
    api_get_recording_extras: () => ({ consent: null }),
    ...commands,
  });
}

const open = async (query: string) => {
  await render(
    <MemoryRouter initialEntries={[`/meeting-details?${query}`]}>
      <Routes>
        <Route path="/meeting-details" element={<MeetingPage />} />
        <Route path="*" element={<Where />} />
      </Routes>
      <Where />
    </MemoryRouter>,
  );
  await settle();
};
const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement | undefined;
const click = async (label: string) => {
  act(() => button(label)!.click());
  await settle();
};
const selectedTab = () => document.querySelector('[role="tab"][aria-selected="true"]')?.textContent;

beforeEach(() => {
  localStorage.clear();
  path = "";
  vi.clearAllMocks();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  for (const r of mounted.splice(0)) r.unmount();
  vi.restoreAllMocks();
  removeBridge();
  document.body.innerHTML = "";
});

describe("meeting page addresses", () => {
  it.each([
    ["tab=summary", "Outcome"],
    ["tab=transcript&line=l2", "Transcript"],
    ["tab=notes", "Notes"],
  ])("%s opens %s", async (query, tab) => {
    setup();
    await open(`id=m1&${query}`);
    expect(selectedTab()).toBe(tab);
    if (tab === "Transcript") expect(document.querySelector('[data-line-id="l2"]')?.getAttribute("aria-current")).toBe("true");
  });

  it("send=1 opens the Send menu with Notion before Slack and no Add a destination", async () => {
    setup();
    await open("id=m1&send=1");
    const rows = [...document.querySelectorAll('[role="menu"][aria-label="Send"] [role="menuitem"]')].map((r) => r.firstChild?.textContent);
    expect(rows).toEqual(["Mail", "Notion notes", "Team Slack", "PDF", "Word", "Copy"]);
  });
});

describe("a long transcript", () => {
  const many = Array.from({ length: 10_000 }, (_, i) => line(`l${i}`, i * 3, `line number ${i}`));

  it("draws only the lines near the view; a line opened by its link is drawn, marked and brought into view", async () => {
    const centred = vi.fn();
    HTMLElement.prototype.scrollIntoView = centred;
    // The page scrolls in a panel of its own; the list's place follows the panel's scroll.
    const panel = () => document.querySelector<HTMLElement>("[data-panel]")!;
    vi.spyOn(window, "requestAnimationFrame").mockImplementation((cb) => (queueMicrotask(() => cb(0)), 1));
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const top = this.classList.contains("transcript-rows") ? -panel().scrollTop : 0;
      return { top, bottom: top, left: 0, right: 0, width: 0, height: 0, x: 0, y: top, toJSON() {} } as DOMRect;
    });
    const scrolled = () => act(async () => void panel().dispatchEvent(new Event("scroll")));
    setup({}, { ...baseSession, lines: many });
    await render(
      <div data-panel style={{ overflowY: "auto" }}>
        <MemoryRouter initialEntries={["/meeting-details?id=m1&tab=transcript&line=l8000"]}>
          <Routes>
            <Route path="/meeting-details" element={<MeetingPage />} />
          </Routes>
        </MemoryRouter>
      </div>,
    );
    await settle();
    await scrolled();
    const drawn = () => [...document.querySelectorAll<HTMLElement>("[data-line-id]")].map((e) => e.dataset.lineId);
    expect(document.querySelector(".transcript-rows")?.getAttribute("data-rows")).toBe("10000");
    expect(drawn().length).toBeLessThan(100);
    expect(drawn()).toContain("l8000");
    expect(document.querySelector('[data-line-id="l8000"]')?.getAttribute("aria-current")).toBe("true");
    expect(centred).toHaveBeenCalled();
    // Scrolled back to the top, the first lines are drawn in place of those.
    panel().scrollTop = 0;
    await scrolled();
    expect(drawn()).toContain("l0");
    expect(drawn()).not.toContain("l8000");
  });
});

describe("meeting page actions", () => {
  it("Copy puts the recap with the ticked second action on the clipboard through the back end", async () => {
    setup({ write_clipboard_text: () => null });
    await open("id=m1");
    act(() => document.querySelectorAll<HTMLButtonElement>('[role="checkbox"]')[1].click());
    await click("Send");
    await click("Copytext");
    const [{ text }] = bridge.calls("write_clipboard_text");
    expect((text as string).split("\n").slice(-2)).toEqual(["- [ ] Draft", "- [x] Send it · Ana"]);
    expect(toast).toHaveBeenCalledWith("Copied", expect.objectContaining({ id: "send" }));
  });

  it.each([
    ["success", "Sent to Notion notes"],
    ["pending", "Notion notes did not get it yet. I will keep trying."],
  ])("a destination answering %s", async (status, text) => {
    setup({ api_send_outcome: () => ({ status }) });
    await open("id=m1&send=1");
    await click("Notion notesnotion.example");
    expect(bridge.calls("api_send_outcome")).toEqual([{ meetingId: "m1", webhookId: "d2" }]);
    expect(toast).toHaveBeenLastCalledWith(text, expect.objectContaining({ id: "send" }));
  });

  it.each([
    ["a mail program opens the draft", () => null, "Opened in Mail"],
    [
      "no mail program is set up",
      () => Promise.reject("Failed to open URL: Operation not supported"),
      "No mail program opened the draft: none is set up for e-mail links on this computer. Set one up, or use Copy and paste it into a message.",
    ],
  ])("Mail when %s", async (_what, opened, said) => {
    setup({ api_export_email: () => "mailto:?subject=Budget", open_external_url: opened });
    await open("id=m1&send=1");
    await click("Mailrecap");
    expect(bridge.calls("open_external_url")).toEqual([{ url: "mailto:?subject=Budget" }]);
    expect(toast).toHaveBeenLastCalledWith(said, expect.objectContaining({ id: "send" }));
  });

  it.each([
    ["Delete", true],
    ["Cancel", false],
  ])("delete answered %s", async (answer, deleted) => {
    setup({ "plugin:dialog|message": () => answer, api_delete_meeting: () => null });
    await open("id=m1");
    await click("More");
    await click("Delete this meeting");
    expect(bridge.calls("plugin:dialog|message")[0]).toMatchObject({ title: "Delete this meeting", okLabel: "Delete", kind: "warning" });
    expect(bridge.calls("api_delete_meeting").length).toBe(deleted ? 1 : 0);
    expect(path).toBe(deleted ? "/" : "/meeting-details?id=m1");
    if (deleted) expect(sidebar.setCurrentMeeting).toHaveBeenCalledWith({ id: "intro-call", title: "+ New Call" });
  });

  // The rows are gone for good either way: what stayed on disk is said, and the page still goes home.
  it.each([
    [{ message: "Meeting deleted successfully", status: "success", stayed: [] }, 0],
    [{ message: "Meeting deleted successfully", status: "success", stayed: ["/home/ada/Earlier/Budget"] }, 1],
    [{ message: "Meeting deleted successfully", status: "success", stayed: [], pagesLeft: 1 }, 1],
  ])("a delete answering %j says what stayed", async (answer, warned) => {
    setup({ "plugin:dialog|message": () => "Delete", api_delete_meeting: () => answer });
    await open("id=m1");
    await click("More");
    await click("Delete this meeting");
    expect(path).toBe("/");
    expect(toast.warning).toHaveBeenCalledTimes(warned);
    if ("pagesLeft" in answer) {
      expect(toast.warning).toHaveBeenCalledWith("The meeting is deleted", { description: expect.stringContaining("did not answer in time"), duration: Infinity });
    } else if (warned) {
      expect(toast.warning).toHaveBeenCalledWith("The meeting is deleted, but some of its files stayed", {
        description: "/home/ada/Earlier/Budget holds files Brisel did not make, or could not be removed. Delete it yourself if you no longer need it.",
        duration: Infinity,
      });
    }
  });

  it("names the folder opener and the Send key as this computer has them", async () => {
    setup({ open_meeting_folder: () => null }, { ...baseSession, folderPath: "/home/ada/videos/brisel-recordings/m1" });
    await open("id=m1");
    expect(button("Send")!.title).toBe("Send (Ctrl+Shift+S)");
    await click("More");
    expect(button("Show in Finder")).toBeUndefined();
    await click("Open the folder");
    expect(bridge.calls("open_meeting_folder")).toEqual([{ meetingId: "m1" }]);
  });

  it("a deleted meeting leaves the sidebar's list before the window goes home", async () => {
    let listed!: () => void;
    sidebar.refetchMeetings.mockImplementationOnce(() => new Promise<void>((done) => (listed = done)));
    setup({ "plugin:dialog|message": () => "Delete", api_delete_meeting: () => null });
    await open("id=m1");
    await click("More");
    await click("Delete this meeting");
    expect(bridge.calls("api_delete_meeting").length).toBe(1);
    expect(path).toBe("/meeting-details?id=m1");
    await act(async () => listed());
    expect(path).toBe("/");
  });

  it("a quiet transcript shows the notice and no Check buttons", async () => {
    const unsure = (id: string, t: number) => line(id, t, id, { lowConfidence: true });
    setup({}, { ...baseSession, lines: [unsure("a", 0), unsure("b", 1), unsure("c", 2)] });
    await open("id=m1&tab=transcript");
    expect(document.body.textContent).toContain("Most of this recording was hard to make out.");
    expect(button("Check")).toBeUndefined();
    expect(document.body.textContent).not.toContain("low confidence");
  });

  // Every sheet names itself once: its title, with no second heading inside saying it again.
  it.each([
    ["Tag", "id=m1", () => [...document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((b) => b.textContent?.startsWith("Tag"))!, ["Tag “Budget”"]],
    ["Transcribe again", "id=m1", () => [...document.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((b) => b.textContent === "Transcribe and write up again")!, ["Transcribe again"]],
    ["a correction", "id=m1&tab=transcript", () => document.querySelector<HTMLButtonElement>('[data-line-id="l2"] button')!, ["Line at 00:05", "Who said it"]],
  ])("the %s sheet shows its title once", async (_what, query, opener, headings) => {
    setup({ api_list_languages: () => [] }, { ...baseSession, folderPath: "/rec/m1", audioPath: "/rec/m1/audio.mp4" });
    await open(query);
    if (!query.includes("transcript")) await click("More");
    act(() => opener().click());
    await settle();
    const sheet = document.querySelector(".sheet")!;
    expect([...sheet.querySelectorAll("h1, h2, h3")].map((h) => h.textContent)).toEqual(headings);
  });

  it("a correction choosing a speaker without a name keeps it on the line", async () => {
    setup({ api_edit_transcript_line: () => null, api_rename_speaker: () => null }, { ...baseSession, speakers: [{ id: "s1", name: "Speaker 1" }, { id: "s9", name: null }] });
    await open("id=m1&tab=transcript");
    act(() => document.querySelector<HTMLButtonElement>('[data-line-id="l1"] button')!.click());
    await settle();
    await click("s9");
    await click("Save");
    expect(bridge.calls("api_rename_speaker")).toEqual([]);
    expect(bridge.calls("api_edit_transcript_line")).toEqual([{ meetingId: "m1", lineId: "l1", text: null, speakerId: "s9", addToVocabulary: undefined }]);
  });
});

describe("meeting page failures", () => {
  it("a meeting whose audio is not finished says so and why, and Finish the audio finishes it", async () => {
    let state = { unfinished: true, reason: "The disk is full" };
    setup({
      meeting_audio_state: () => state,
      finish_meeting_audio: () => {
        state = { unfinished: false, reason: null as unknown as string };
        return { status: "success" };
      },
    });
    await open("id=m1");
    const notice = document.querySelector('[role="status"][aria-label="The audio could not be finished."]');
    expect(notice?.textContent).toContain("The disk is full. The recording is kept in pieces");
    await click("Finish the audio");
    expect(bridge.calls("finish_meeting_audio")).toEqual([{ meetingId: "m1" }]);
    expect(document.querySelector('[aria-label="The audio could not be finished."]')).toBeNull();
    expect(bridge.calls("api_get_session").length).toBeGreaterThan(1);
  });

  const failedOutcome = {
    status: "failed",
    error: "Model file not found: /home/ada/.local/share/brisel.recorder.app/models/summary/tolmar-3b.gguf. Please download the model 'tolmar-3b' first.",
    summary: "",
    decisions: [],
    actions: [],
  };

  it("a failed write-up reads without the model's path or a double full stop, and leads to the model settings", async () => {
    setup({}, { ...baseSession, outcome: failedOutcome });
    await open("id=m1");
    expect(document.querySelector(".outcome-empty p")?.textContent).toBe(
      "I could not write this up: Model file not found. Please download the model 'tolmar-3b' first. The recording and the transcript are kept.",
    );
    await click("Open the model settings");
    expect(path).toBe("/settings/models");
  });

  // The back end's own answer for a meeting with no job record (its reviewed fixture), whose
  // outcome status is "none"; and a failed write-up, which a chosen writer can retry.
  const nothingWritten = JSON.parse(
    readFileSync(resolve(import.meta.dirname, "../../../brisel-core/tests/sessions/fixtures/session_nothing_written.json"), "utf8").replaceAll("{folder}", "/tmp/m"),
  ) as Record<string, unknown>;
  const OFF = "The write-up is off, so only the transcript is written. To have meetings written up, choose a writer in Settings > Models.";
  const WRITER = { provider: "builtin-ai", model: "qwen3.5:2b" };
  it.each([
    ["nothing written, the writer off", nothingWritten, null, OFF, false],
    ["nothing written, a writer chosen", nothingWritten, WRITER, "Nothing has been written for this meeting yet.", true],
    ["a cancelled write-up, the writer off", { ...nothingWritten, outcome: { ...(nothingWritten.outcome as object), status: "cancelled" } }, null, OFF, false],
    ["a failed write-up, the writer off", { ...nothingWritten, outcome: failedOutcome }, null, null, false],
    ["a failed write-up, a writer chosen", { ...nothingWritten, outcome: failedOutcome }, WRITER, null, true],
  ])("%s: says what comes next and offers only what works", async (_what, session, config, said, canWrite) => {
    setup({ api_get_model_config: () => config, api_write_outcome: () => ({ message: "ok", process_id: "p" }) }, session);
    await open(`id=${(session as { id: string }).id}`);
    if (said) expect(document.querySelector(".outcome-empty p")?.textContent).toBe(said);
    expect(!!button("Write it up")).toBe(canWrite);
    expect(!!button("Open the model settings")).toBe(config === null || (session.outcome as { status?: string }).status === "failed");
    if (config === null) {
      await click("Open the model settings");
      expect(path).toBe("/settings/models");
    }
  });

  it.each([
    ["Session not found", "This meeting is no longer here. It may have been deleted.", false],
    ["database is locked", "The meeting could not be opened: database is locked.", true],
  ])("a meeting that cannot be read (%s) says so and what to do", async (error, said, retry) => {
    setup({ api_get_session: () => Promise.reject(error) });
    await open("id=m1");
    expect(document.querySelector(".meeting-error p")?.textContent).toBe(said);
    expect(!!button("Try again")).toBe(retry);
    await click("Go to your meetings");
    expect(path).toBe("/");
  });

  it("a removal elsewhere of the open meeting shows it gone and drops its text; one of another meeting changes nothing", async () => {
    let gone = false;
    setup({ api_get_session: () => (gone ? Promise.reject("Session not found") : baseSession) });
    await open("id=m1&tab=transcript");
    expect(document.body.textContent).toContain("hello");
    // Another meeting is removed: this one still reads, and stays.
    await act(async () => bridge.emit("page-copies-request", { request: "r1", action: "forget" }));
    await settle();
    expect(document.body.textContent).toContain("hello");
    expect(document.querySelector(".meeting-error")).toBeNull();
    // This one is removed by another caller or a sweep: nothing of it is left to read or edit.
    gone = true;
    await act(async () => bridge.emit("page-copies-request", { request: "r2", action: "forget" }));
    await settle();
    expect(document.querySelector(".meeting-error p")?.textContent).toBe("This meeting is no longer here. It may have been deleted.");
    expect(document.body.textContent).not.toContain("hello");
    expect(document.querySelector("[data-line-id]")).toBeNull();
  });

  it("a read begun before the removal and answering after the one that found the meeting gone does not bring it back", async () => {
    // The first read opens the page; the second (after another meeting's removal) is slow and
    // still holds the meeting; the third comes after this one's removal.
    const answers: unknown[] = [];
    let late = (_: unknown) => {};
    setup({
      api_get_session: () => {
        answers.push(null);
        if (answers.length === 1) return baseSession;
        if (answers.length === 2) return new Promise((resolve) => (late = resolve));
        return Promise.reject("Session not found");
      },
    });
    await open("id=m1&tab=transcript");
    await act(async () => bridge.emit("page-copies-request", { request: "r1", action: "forget" }));
    await act(async () => bridge.emit("page-copies-request", { request: "r2", action: "forget" }));
    await settle();
    await act(async () => late(baseSession));
    await settle();
    expect(document.querySelector(".meeting-error p")?.textContent).toBe("This meeting is no longer here. It may have been deleted.");
    expect(document.body.textContent).not.toContain("hello");
  });

  it("a read after a removal that fails drops the page's copy, and the meeting is read again until a read answers", async () => {
    let answer: "ok" | "locked" = "ok";
    setup({ api_get_session: () => (answer === "ok" ? baseSession : Promise.reject("database is locked")) });
    await open("id=m1&tab=transcript");
    expect(document.body.textContent).toContain("hello");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const tick = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    try {
      answer = "locked";
      await act(async () => bridge.emit("page-copies-request", { request: "r1", action: "forget" }));
      await tick(0);
      expect(document.body.textContent).not.toContain("hello");
      expect(document.querySelector("[data-line-id]")).toBeNull();
      answer = "ok";
      await tick(2_000);
      await tick(0);
      expect(document.body.textContent).toContain("hello");
    } finally {
      vi.useRealTimers();
    }
  });

  const notice = () => document.querySelector(".separation-failed")?.textContent ?? null;

  it("a speaker separation failing while the page is open shows its text", async () => {
    setup({}, { ...baseSession, diarizationStatus: "running" });
    await open("id=m1");
    expect(notice()).toBeNull();
    await act(async () => bridge.emit("diarization-error", { meeting_id: "m2", error: "another meeting's" }));
    expect(notice()).toBeNull();
    await act(async () => bridge.emit("diarization-error", { meeting_id: "m1", error: "The audio file is empty." }));
    expect(notice()).toBe("Speakers were not separated: The audio file is empty.");
  });

  // The speaker models' download failures name the address and the HTTP library's words.
  it.each([
    "HTTP status 404 Not Found for url (http://127.0.0.1:9/releases/download/speaker/segmentation.tar.bz2)",
    "error sending request for url (https://example.org/embedding.onnx): Could not resolve host: example.org",
    "error sending request for url (https://example.org/embedding.onnx): no data received for 60000 ms",
    "The file at https://example.org/embedding.onnx is empty",
  ])("a speaker model that could not be fetched reads in plain words: %s", async (error) => {
    setup({}, { ...baseSession, diarizationStatus: "running" });
    await open("id=m1");
    await act(async () => bridge.emit("diarization-error", { meeting_id: "m1", error }));
    expect(notice()).toBe("Speakers were not separated: the speaker models could not be fetched. Brisel needs a connection once to fetch them.");
  });

  it.each([
    ["failed", "Speakers were not separated."],
    ["completed", null],
    ["unavailable", null],
  ])("a meeting opened later whose separation is %s", async (status, text) => {
    setup({}, { ...baseSession, diarizationStatus: status });
    await open("id=m1");
    expect(notice()).toBe(text);
  });
});
