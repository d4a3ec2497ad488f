import { act } from "react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AskBar } from "../../src/ask/AskBar";
import { nextReveal, privacyNote } from "../../src/ask/askText";
import { fakeBridge, removeBridge, render as renderRoot } from "../shell/support";

// The bar inside a router, as the pages hold it; the model settings' route says it was reached.
const render = (bar: React.ReactElement) =>
  renderRoot(
    <MemoryRouter>
      <Routes>
        <Route path="/" element={bar} />
        <Route path="/settings/models" element={<p data-page="model-settings" />} />
      </Routes>
    </MemoryRouter>,
  );

let asks: { question: string; resolve(v: unknown): void; reject(e: unknown): void }[];
let provider: string;
let reduced: boolean;
let bridge: ReturnType<typeof fakeBridge>;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
  asks = [];
  provider = "ollama";
  reduced = true;
  window.matchMedia = vi.fn((q: string) => ({ matches: reduced && q.includes("reduce"), addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {} })) as unknown as typeof window.matchMedia;
  bridge = fakeBridge({
    api_get_model_config: () => ({ provider }),
    api_ask: (args) => new Promise((resolve, reject) => asks.push({ question: String(args.question), resolve, reject })),
  });
});
afterEach(() => {
  vi.useRealTimers();
  removeBridge();
  document.body.innerHTML = "";
});

const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
const field = () => document.querySelector<HTMLInputElement>("input")!;
async function ask(text: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field(), text);
    field().dispatchEvent(new Event("input", { bubbles: true }));
  });
  act(() => field().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
  await flush();
}
const answerText = () => document.querySelector(".ask-answer")?.textContent ?? null;
const citations = () => [...document.querySelectorAll<HTMLButtonElement>(".ask-citation")].map((b) => [b.textContent, b.getAttribute("aria-label")]);

describe("AskBar", () => {
  it("shows only the second of two quick questions, even when the first answers later", async () => {
    const view = await render(<AskBar meetingId="m1" onCitation={() => {}} />);
    await ask("first?");
    await ask("  second?  ");
    expect(bridge.calls("api_ask")).toEqual([
      { meetingId: "m1", question: "first?", language: null },
      { meetingId: "m1", question: "second?", language: null },
    ]);
    await act(async () => asks[1].resolve({ found: true, answer: "Two", citations: [] }));
    await act(async () => asks[0].resolve({ found: true, answer: "One", citations: [] }));
    expect(answerText()).toBe("Two");
    expect(document.querySelector(".eyebrow")?.textContent).toBe("second?");
    expect(field().placeholder).toBe("Ask something else");
    view.unmount();
  });

  it("gives up after 90 s with the time-out text, and Retry asks the same question again", async () => {
    const view = await render(<AskBar meetingId={null} onCitation={() => {}} />);
    expect(field().placeholder).toBe("Ask all your meetings anything");
    await ask("what did we decide?");
    expect(document.body.textContent).toContain("Reading the transcript…");
    await act(async () => void (await vi.advanceTimersByTimeAsync(89_999)));
    expect(document.querySelector('[role="alert"]')).toBeNull();
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("The model took too long to answer. Try again, or ask something shorter.");
    act(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Retry")!.click());
    await flush();
    expect(bridge.calls("api_ask").map((c) => c.question)).toEqual(["what did we decide?", "what did we decide?"]);
    view.unmount();
  });

  it.each([
    ["Failed to send request to LLM: Couldn't connect to server", "The writer could not be reached. Check that it is running and that its address in the model settings is right.", true],
    ["LLM request timed out after 300 seconds", "The writer took too long to answer. Try again, or choose another writer in the model settings.", true],
    ['LLM API request failed with status 401 Unauthorized: {"error":"bad key"}', "The writer refused its key. Check the key in the model settings.", true],
    ["LLM API request failed with status 404 Not Found: no such model", "The writer answered with an error (404 Not Found). Check its model in the model settings.", true],
    ["No summary model is set up. Open Settings to choose one.", "No summary model is set up. Open Settings to choose one.", true],
    ["Failed to search the sessions: database is locked", "Failed to search the sessions: database is locked", false],
  ])("a question that fails with %j says %j", async (error, said, toSettings) => {
    const view = await render(<AskBar meetingId="m1" onCitation={() => {}} />);
    await ask("what was agreed?");
    await act(async () => asks[0].reject(error));
    expect(document.querySelector('[role="alert"]')?.textContent).toBe(said);
    const open = [...document.querySelectorAll("button")].find((b) => b.textContent === "Open the model settings");
    expect(!!open).toBe(toSettings);
    if (open) {
      act(() => open.click());
      expect(document.querySelector('[data-page="model-settings"]')).not.toBeNull();
    }
    view.unmount();
  });

  it("shows citations with their clock only when the answer was found", async () => {
    const onCitation = vi.fn();
    const view = await render(<AskBar meetingId="m1" onCitation={onCitation} />);
    const cites = [
      { meetingId: "m1", meetingTitle: "A", lineId: "l1", t: 3725, text: "x" },
      { meetingId: "m2", meetingTitle: "B", lineId: "l2", t: 65, text: "y" },
    ];
    await ask("q1");
    await act(async () => asks[0].resolve({ found: false, answer: "Not in there.", citations: cites }));
    expect(answerText()).toBe("Not in there.");
    expect(citations()).toEqual([]);
    await ask("q2");
    await act(async () => asks[1].resolve({ found: true, answer: "Yes.", citations: cites }));
    expect(citations()).toEqual([
      ["1:02:05", "Open the transcript at 1:02:05"],
      ["01:05", "Open the transcript at 01:05"],
    ]);
    act(() => document.querySelectorAll<HTMLButtonElement>(".ask-citation")[1].click());
    expect(onCitation).toHaveBeenCalledWith({ meetingId: "m2", lineId: "l2", t: 65 });
    act(() => [...document.querySelectorAll("button")].find((b) => b.textContent === "Close")!.click());
    expect(document.querySelector(".ask-panel")).toBeNull();
    view.unmount();
  });

  it("reveals two characters every 18 ms without splitting a surrogate pair", async () => {
    reduced = false;
    const view = await render(<AskBar meetingId="m1" onCitation={() => {}} />);
    await ask("q");
    await act(async () => asks[0].resolve({ found: true, answer: "a😀bc", citations: [] }));
    expect(answerText()).toBe("");
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      await act(async () => void (await vi.advanceTimersByTimeAsync(18)));
      seen.push(answerText()!);
    }
    expect(seen).toEqual(["a😀", "a😀bc", "a😀bc"]);
    expect(document.querySelector('[aria-live="polite"]')?.textContent).toBe("a😀bc");
    view.unmount();
  });

  it.each([
    ["ollama", null],
    ["builtin-ai", null],
    ["claude", "Claude answers this. Your question and the lines it reads leave this"],
  ])("provider %s: privacy note %j", async (p, note) => {
    provider = p;
    const view = await render(<AskBar meetingId="m1" onCitation={() => {}} />);
    await flush();
    const shown = document.querySelector(".ask-note")?.textContent ?? null;
    if (note === null) expect(shown).toBeNull();
    else expect(shown).toContain(note);
    view.unmount();
  });
});

describe("nextReveal", () => {
  it.each([
    ["abcd", 0, 2],
    ["a😀b", 0, 3],
    ["😀", 0, 2],
    ["ab", 1, 2],
  ])("%j from %i shows %i", (text, from, to) => expect(nextReveal(text, from)).toBe(to));
  it("names the custom server, with a capital letter", () => expect(privacyNote("custom-openai", "computer")).toBe("Your OpenAI-compatible server answers this. Your question and the lines it reads leave this computer."));
});
