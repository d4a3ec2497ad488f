import { describe, expect, it } from "vitest";
import {
  describeOutcomeStatus,
  failureDetail,
  outcomeFailureText,
  processingLine,
  readWhatIHaveLabel,
  stoppedEarlyReason,
  stoppedEarlyTitle,
  writingStageLine,
} from "../../src/home/processingText";

describe("describeOutcomeStatus", () => {
  it.each([
    [{ status: "completed" }, { kind: "written" }],
    [{ status: "failed", error: "boom" }, { kind: "failed", error: "boom" }],
    [{ status: "cancelled" }, { kind: "failed", error: null }],
    [{ status: "error", error: "" }, { kind: "failed", error: null }],
    [{ status: "idle" }, { kind: "failed", error: "The model wrote nothing" }],
    [{ status: "processing" }, { kind: "writing" }],
    [{}, { kind: "writing" }],
    [null, { kind: "writing" }],
  ])("%o → %o", (job, state) => expect(describeOutcomeStatus(job)).toEqual(state));
});

describe("writingStageLine", () => {
  it.each([
    [true, 100, 10, 0],
    [false, 7.9, 10, 1],
    [false, 8, 10, 2],
    [false, 50, 0, 1],
    [false, 50, null, 1],
  ])("transcribing=%s elapsed=%s estimate=%s → %s", (transcribing, elapsed, estimate, line) =>
    expect(writingStageLine(transcribing, elapsed, estimate)).toBe(line),
  );

  it("clamps the stage index of the view", () => {
    expect([-1, 0, 1, 2, 3, Number.NaN].map(processingLine)).toEqual([
      "Listening back…",
      "Listening back…",
      "Writing it up…",
      "Almost. Reading it once more.",
      "Almost. Reading it once more.",
      "Listening back…",
    ]);
  });
});

describe("failure and stopped-early texts", () => {
  it.each([
    ["timeout", "The outcome could not be written: timeout. The recording and the transcript are kept."],
    [null, "The outcome could not be written. The recording and the transcript are kept."],
    ["", "The outcome could not be written. The recording and the transcript are kept."],
  ])("outcomeFailureText(%s)", (error, text) => expect(outcomeFailureText(error)).toBe(text));

  it.each([
    [
      "Model file not found: /home/ada/.local/share/brisel.recorder.app/models/summary/tolmar-3b.gguf. Please download the model 'tolmar-3b' first.",
      ": Model file not found. Please download the model 'tolmar-3b' first",
    ],
    ["No audio file found in: /tmp/rec/2025-01-10", ": No audio file found"],
    ["Could not read ~/Music/take1.wav: gone", ": Could not read: gone"],
    ["Ollama is not running at http://127.0.0.1:11434/api/generate.", ": Ollama is not running at http://127.0.0.1:11434/api/generate"],
    ["Half done, 1/2 of it.", ": Half done, 1/2 of it"],
    ["Stopped...", ": Stopped"],
    ["/only/a/path", ""],
    [null, ""],
  ])("failureDetail(%j)", (error, detail) => expect(failureDetail(error)).toBe(detail));

  it.each([
    [null, "The write-up stopped early. Your recording is whole.", "Read what I have"],
    [59, "The write-up stopped early. Your recording is whole.", "Read what I have"],
    [60, "The write-up stopped 1 minute in. Your recording is whole.", "Read 1 min"],
    [179, "The write-up stopped 2 minutes in. Your recording is whole.", "Read 2 min"],
  ])("%s s transcribed", (seconds, title, label) => {
    expect(stoppedEarlyTitle(seconds)).toBe(title);
    expect(readWhatIHaveLabel(seconds)).toBe(label);
  });

  const memory = "The Mac ran low on memory. Try again when it is idle, or read what you have.";
  const sleep = "The Mac went to sleep before it finished. Try again while it stays awake, or read what you have.";
  const other = "The transcriber stopped before the end. Try again, or read what you have.";
  it.each([
    ["Out of MEMORY", memory],
    ["killed: OOM", memory],
    ["allocation failed", memory],
    ["room full", other],
    ["System Suspend", sleep],
    ["went to the background", sleep],
    ["sleep and memory", memory],
    [null, other],
  ])("stoppedEarlyReason(%s)", (reason, text) => expect(stoppedEarlyReason(reason, "Mac")).toBe(text));
});
