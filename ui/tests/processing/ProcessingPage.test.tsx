import { act } from "react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render, settle, type CommandTable } from "../shell/support";

const cfg = vi.hoisted(() => ({ value: {} as Record<string, unknown> }));
vi.mock("../../src/config/ConfigProvider", () => ({ useConfig: () => cfg.value }));
const toastError = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { error: toastError } }));

const { ProcessingPage } = await import("../../src/processing/ProcessingPage");

let path = "";
function Where() {
  const l = useLocation();
  path = l.pathname + l.search;
  return null;
}

let n = 0;
const freshId = () => `meeting-${++n}`;
let bridge: ReturnType<typeof fakeBridge>;

function setup(commands: CommandTable) {
  bridge = fakeBridge({
    api_get_session: () => ({ id: "x", duration: 75, lines: [{ id: "l1", t: 0, text: "Good morning." }] }),
    api_get_process_on: () => ({ effective: "device" }),
    api_mark_meeting_opened: () => null,
    api_write_outcome: () => ({ process_id: "p" }),
    api_get_summary: () => ({ status: "processing" }),
    api_transcribe_rest: () => null,
    ...commands,
  });
}

const page = (id: string) => (
  <MemoryRouter initialEntries={[`/processing?id=${id}`]}>
    <Routes>
      <Route path="/processing" element={<ProcessingPage />} />
      <Route path="*" element={<Where />} />
    </Routes>
    <Where />
  </MemoryRouter>
);
const text = () => document.body.textContent ?? "";
const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label);
const click = async (label: string) => {
  act(() => button(label)!.click());
  await settle();
};

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  cfg.value = { isAutoSummary: true, selectedLanguage: "da", transcriptModelConfig: { provider: "parakeet" } };
  path = "";
  toastError.mockReset();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  removeBridge();
  document.body.innerHTML = "";
});

describe("processing page, rest of the recording", () => {
  it.each([
    [59, "The write-up stopped early. Your recording is whole.", "Read what I have"],
    [120, "The write-up stopped 2 minutes in. Your recording is whole.", "Read 2 min"],
  ])("stopped at %s s and not deferred: the panel waits for the user", async (until, title, read) => {
    const id = freshId();
    setup({ api_get_processing_info: () => ({ partial: true, deferred: false, transcribedUntil: until, failureReason: "out of memory" }) });
    const view = await render(page(id));
    await settle();
    expect(document.querySelector("h1")?.textContent).toBe(title);
    expect(text()).toContain("ran low on memory");
    expect(button(read)).toBeDefined();
    expect(bridge.calls("api_transcribe_rest")).toEqual([]);
    await click(read);
    expect(path).toBe(`/meeting-details?id=${id}&tab=transcript`);
    expect(bridge.calls("api_mark_meeting_opened")).toEqual([{ meetingId: id }]);
    view.unmount();
  });

  it("deferred: starts the rest once, ignores other meetings' events, then writes and opens the outcome tab", async () => {
    const id = freshId();
    setup({ api_get_processing_info: () => ({ partial: true, deferred: true, transcribedUntil: 30, audioDuration: 600 }) });
    const view = await render(page(id));
    await settle();
    expect(bridge.calls("api_transcribe_rest")).toEqual([{ meetingId: id, language: null }]);
    expect(text()).toContain("Listening back…");
    expect(text()).toContain("10:00 ·");

    bridge.emit("retranscription-complete", { meetingId: "someone-else" });
    bridge.emit("retranscription-error", { meeting_id: "someone-else", error: "nope" });
    await settle();
    expect(text()).toContain("Listening back…");
    expect(bridge.calls("api_write_outcome")).toEqual([]);

    bridge.emit("retranscription-complete", { meeting_id: id, mode: "rest" });
    await settle();
    expect(bridge.calls("api_write_outcome")).toEqual([{ meetingId: id, summaryLanguage: null }]);
    expect(bridge.calls("api_transcribe_rest")).toHaveLength(1);
    expect(path).toBe(`/meeting-details?id=${id}&tab=outcome`);
    view.unmount();
  });

  it("Try again after a failure sends the chosen language and shows the new error", async () => {
    const id = freshId();
    cfg.value = { ...cfg.value, transcriptModelConfig: { provider: "localWhisper" } };
    setup({ api_get_processing_info: () => ({ partial: true, deferred: false, transcribedUntil: 61 }) });
    const view = await render(page(id));
    await settle();
    await click("Try again");
    expect(bridge.calls("api_transcribe_rest")).toEqual([{ meetingId: id, language: "da" }]);
    bridge.emit("retranscription-error", { meetingId: id, error: "The decoder gave up" });
    await settle();
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("The decoder gave up");
    expect(text()).toContain("The write-up stopped 1 minute in.");
    view.unmount();
  });

  it("with automatic write-ups off, opens the outcome tab after the rest without marking it opened", async () => {
    const id = freshId();
    cfg.value = { ...cfg.value, isAutoSummary: false };
    setup({ api_get_processing_info: () => ({ partial: true, deferred: true }) });
    const view = await render(page(id));
    await settle();
    bridge.emit("retranscription-complete", { meetingId: id });
    await settle();
    expect(path).toBe(`/meeting-details?id=${id}&tab=outcome`);
    expect(bridge.calls("api_write_outcome")).toEqual([]);
    expect(bridge.calls("api_mark_meeting_opened")).toEqual([]);
    view.unmount();
  });
});

describe("processing page, a recording in which nobody spoke", () => {
  const noTranscript = () => Promise.reject("There is no transcript to write an outcome from yet");
  it("the rest heard through without speech says so, not that it stopped early", async () => {
    const id = freshId();
    let info = { partial: true, deferred: true, transcribedUntil: null as number | null, audioDuration: 42 };
    setup({
      api_get_processing_info: () => info,
      api_get_session: () => ({ id, duration: 42, lines: [] }),
      api_write_outcome: noTranscript,
    });
    const view = await render(page(id));
    await settle();
    info = { partial: false, deferred: false, transcribedUntil: 42, audioDuration: 42 };
    bridge.emit("retranscription-complete", { meetingId: id });
    await settle();
    expect(document.querySelector("h1")?.textContent).toBe("No one was heard speaking.");
    expect(text()).not.toContain("Unfinished");
    expect(text()).not.toContain("stopped");
    await click("Open the meeting");
    expect(path).toBe(`/meeting-details?id=${id}`);
    view.unmount();
  });

  it("a whole recording without a line says so in place of the failed write-up", async () => {
    const id = freshId();
    setup({ api_get_processing_info: () => ({ partial: false, duration: 42 }), api_get_session: () => ({ id, duration: 42, lines: [] }), api_write_outcome: noTranscript });
    const view = await render(page(id));
    await settle();
    expect(document.querySelector("h1")?.textContent).toBe("No one was heard speaking.");
    expect(text()).not.toContain("could not be written");
    view.unmount();
  });
});

describe("processing page, outcome", () => {
  it("an outcome job answering idle fails with 'The model wrote nothing'; Write it again starts it again", async () => {
    const id = freshId();
    setup({ api_get_processing_info: () => ({ partial: false, duration: 90 }), api_get_summary: () => ({ status: "idle" }) });
    const view = await render(page(id));
    await settle();
    expect(document.querySelector("h1")?.textContent).toBe("The outcome could not be written.");
    expect(text()).toContain("The outcome could not be written: The model wrote nothing. The recording and the transcript are kept.");
    await click("Write it again");
    expect(bridge.calls("api_write_outcome")).toHaveLength(2);
    view.unmount();
  });

  it("leaving and coming back does not start the outcome twice; the poll picks up its end", async () => {
    const id = freshId();
    let status = "processing";
    setup({ api_get_processing_info: () => ({ partial: false, duration: 90 }), api_get_summary: () => ({ status }) });
    const first = await render(page(id));
    await settle();
    expect(text()).toContain("01:30 ·");
    first.unmount();
    await render(page(id));
    await settle();
    expect(bridge.calls("api_write_outcome")).toHaveLength(1);
    status = "completed";
    await act(async () => void vi.advanceTimersByTime(2_000));
    await settle();
    expect(path).toBe(`/meeting-details?id=${id}`);
    expect(bridge.calls("api_mark_meeting_opened")).toEqual([{ meetingId: id }]);
  });

  it("follows only its own meeting's outcome events", async () => {
    const id = freshId();
    setup({ api_get_processing_info: () => ({ partial: false }) });
    const view = await render(page(id));
    await settle();
    bridge.emit("outcome-written", { meetingId: "other" });
    await settle();
    expect(path).toBe(`/processing?id=${id}`);
    bridge.emit("outcome-written", { meeting_id: id });
    await settle();
    expect(path).toBe(`/meeting-details?id=${id}`);
    view.unmount();
  });

  it("with automatic write-ups off, opens the meeting without writing or marking it opened", async () => {
    const id = freshId();
    cfg.value = { ...cfg.value, isAutoSummary: false };
    setup({ api_get_processing_info: () => ({ partial: false }) });
    await render(page(id));
    await settle();
    expect(path).toBe(`/meeting-details?id=${id}`);
    expect(bridge.calls("api_write_outcome")).toEqual([]);
    expect(bridge.calls("api_mark_meeting_opened")).toEqual([]);
  });

  // Setup's "Off: only the transcript is written" leaves no language model: the meeting is finished.
  it.each([
    ["a whole recording", { partial: false }, ""],
    ["the rest of a recording", { partial: true, deferred: true }, "&tab=outcome"],
  ])("with the write-up off, %s ends on the meeting page without writing", async (_what, info, tab) => {
    const id = freshId();
    setup({ api_get_processing_info: () => info, api_get_model_config: () => null });
    const view = await render(page(id));
    await settle();
    if (info.partial) bridge.emit("retranscription-complete", { meetingId: id });
    await settle();
    expect(path).toBe(`/meeting-details?id=${id}${tab}`);
    expect(bridge.calls("api_write_outcome")).toEqual([]);
    expect(text()).not.toContain("Unfinished");
    view.unmount();
  });

  it("without processing information goes straight to the meeting page", async () => {
    const id = freshId();
    setup({ api_get_processing_info: () => Promise.reject("Failed to load the session: gone") });
    await render(page(id));
    await settle();
    expect(path).toBe(`/meeting-details?id=${id}`);
  });
});

// A stop on a full disk saved the meeting with its audio in pieces: the page says so and why,
// writes nothing yet, and Finish the audio goes on as for any meeting once it worked. Without a
// known cause no full disk is named: "once there is room" is said only of one.
describe("processing page, audio not finished", () => {
  it.each([
    ["the back end's reason", { unfinished: true, reason: "The disk is full" }, null, "The disk is full. The recording is kept in pieces"],
    ["the stop's reason, in plain words", { unfinished: true, reason: null }, "FFmpeg concat failed: No space left on device", "The disk is full. The recording is kept in pieces"],
    ["no reason known", { unfinished: true, reason: null }, null, "The recording is kept in pieces: Finish the audio joins them."],
  ])("%s", async (_name, state, stopError, body) => {
    const id = freshId();
    if (stopError) window.sessionStorage.setItem(`audio_save_error:${id}`, stopError);
    let finish: () => unknown = () => Promise.reject("The disk is full");
    setup({ api_get_processing_info: () => ({ partial: false, duration: 90 }), meeting_audio_state: () => state, finish_meeting_audio: () => finish() });
    const view = await render(page(id));
    await settle();
    expect(document.querySelector("h1")?.textContent).toBe("The audio could not be finished.");
    expect(text()).toContain(body);
    expect(text()).not.toContain("The recording and the transcript are kept.");
    expect(bridge.calls("api_write_outcome")).toEqual([]);
    await click("Finish the audio");
    expect(document.querySelector("[role=alert]")?.textContent).toBe("The disk is full");
    finish = () => ({ status: "success" });
    await click("Finish the audio");
    expect(bridge.calls("finish_meeting_audio")).toEqual([{ meetingId: id }, { meetingId: id }]);
    expect(bridge.calls("api_write_outcome")).toHaveLength(1);
    expect(window.sessionStorage.getItem(`audio_save_error:${id}`)).toBeNull();
    view.unmount();
  });
});

describe("processing page, audio finished after its folder was lost", () => {
  it.each([
    ["disk removed", { unfinished: false, cause: "disk_removed", secondsLost: 0 }, "The disk that held the meeting's folder was removed during the recording"],
    ["folder removed, some lost", { unfinished: false, cause: "removed", secondsLost: 12 }, "The meeting's folder was removed during the recording"],
    ["nothing happened", { unfinished: false, cause: null, secondsLost: 0 }, null],
  ])("%s", async (_name, state, said) => {
    const id = freshId();
    setup({ api_get_processing_info: () => ({ partial: false, duration: 90 }), meeting_audio_state: () => state });
    const view = await render(page(id));
    await settle();
    const notice = document.querySelector("[aria-label=\"The recording's audio\"]");
    if (said) {
      expect(notice?.textContent).toContain(said);
      if (state.secondsLost) expect(notice?.textContent).toContain("are lost, with silence in their place.");
    } else {
      expect(notice).toBeNull();
    }
    expect(bridge.calls("api_write_outcome")).toHaveLength(1);
    view.unmount();
  });
});

describe("processing page, audio not finished and the write-up off", () => {
  it("says both: the audio is kept in pieces, and the write-up is off", async () => {
    const id = freshId();
    setup({
      api_get_processing_info: () => ({ partial: false, duration: 90 }),
      meeting_audio_state: () => ({ unfinished: true, reason: "The disk is full" }),
      api_get_model_config: () => null,
    });
    const view = await render(page(id));
    await settle();
    expect(document.querySelector("h1")?.textContent).toBe("The audio could not be finished.");
    expect(text()).toContain("The disk is full. The recording is kept in pieces");
    expect(text()).toContain("The write-up is off, so only the transcript is written.");
    view.unmount();
  });
});

describe("processing page, in the cloud", () => {
  const cloudSetup = (extra: CommandTable = {}) =>
    setup({
      api_get_process_on: () => ({ effective: "cloud" }),
      api_get_processing_info: () => ({ partial: false, duration: 600, audioDuration: 600, transcribedUntil: 0 }),
      ...extra,
    });

  it("a failure classed busy shows the busy notice without the raw text", async () => {
    const id = freshId();
    cloudSetup();
    const view = await render(page(id));
    await settle();
    expect(text()).toContain("Sending the recording…");
    expect(text()).toContain("10:00 · in the cloud");
    bridge.emit("outcome-failed", { meetingId: id, error: "write-up failed: Service unavailable (503)" });
    await settle();
    expect(document.querySelector("h1")?.textContent).toBe("The cloud is busy right now.");
    expect(document.querySelector('[role="alert"]')).toBeNull();
    expect(button("Keep the recording and try later")).toBeDefined();
    await click("Try again");
    expect(bridge.calls("api_write_outcome")).toHaveLength(2);
    view.unmount();
  });

  it("Cancel shows the cancelled panel; a failed cancel says so", async () => {
    const id = freshId();
    let fail = true;
    cloudSetup({ api_cloud_cancel_job: () => (fail ? Promise.reject("The service did not answer") : null) });
    const view = await render(page(id));
    await settle();
    await click("Cancel");
    expect(toastError).toHaveBeenCalledWith("Could not cancel", { description: "The service did not answer" });
    fail = false;
    await click("Cancel");
    expect(document.querySelector("h1")?.textContent).toBe("Cancelled.");
    await click("Send it again");
    expect(bridge.calls("api_write_outcome")).toHaveLength(2);
    view.unmount();
  });
});
