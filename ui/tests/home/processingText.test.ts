import { describe, expect, it } from "vitest";
import {
  audioLossText,
  audioUnfinishedText,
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

// What a meeting says of its audio names the true cause: "once there is room" only of a full disk;
// seconds truly lost are said as lost, and seconds still in memory as at risk, never as kept.
describe("audioUnfinishedText", () => {
  it.each([
    [
      "a full disk",
      "The disk is full",
      {},
      "The disk is full. The recording is kept in pieces, and Brisel finishes the audio at its next start once there is room.",
    ],
    [
      "a full disk with audio waiting in memory",
      "The disk is full",
      { cause: "disk_full", secondsWaiting: 12.4 },
      "The disk is full. 12 seconds of it wait in memory until the disk has room: keep Brisel running until then, or they are lost. The rest of the recording is kept in pieces, and Brisel finishes the audio at its next start once there is room.",
    ],
    [
      "a removed folder",
      null,
      { cause: "removed", secondsLost: 61 },
      "The meeting's folder was removed during the recording, so the rest went to a new folder. 1 minute 1 second of audio that lay only there are lost, with silence in their place. The rest of the recording is kept in pieces: Finish the audio joins them.",
    ],
    ["a folder that cannot be written", null, { cause: "unwritable" }, "The meeting's folder cannot be written any more, so the rest of the recording went to a new folder. The recording is kept in pieces: Finish the audio joins them."],
    ["a disk removed", null, { cause: "disk_removed" }, "The disk that held the meeting's folder was removed during the recording, so the rest went to Brisel's own folder on this computer. The recording is kept in pieces: Finish the audio joins them."],
    ["no cause known", null, {}, "The recording is kept in pieces: Finish the audio joins them."],
  ])("%s", (_what, reason, problem, text) => expect(audioUnfinishedText(reason, false, problem)).toBe(text));

  it("says once there is room only of a full disk", () => {
    for (const cause of ["removed", "unwritable", "disk_removed", null]) {
      expect(audioUnfinishedText(null, false, { cause })).not.toContain("once there is room");
    }
  });
});

describe("audioLossText", () => {
  it.each([
    [{}, null],
    [{ cause: null, secondsLost: 0.2 }, null],
    [{ cause: null, secondsLost: 30 }, "30 seconds of audio that lay only there are lost, with silence in their place."],
    [
      { cause: "removed", secondsLost: 30 },
      "The meeting's folder was removed during the recording, so the rest went to a new folder. 30 seconds of audio that lay only there are lost, with silence in their place.",
    ],
    [{ cause: "disk_removed", secondsLost: 0 }, "The disk that held the meeting's folder was removed during the recording, so the rest went to Brisel's own folder on this computer."],
  ])("%o", (problem, text) => expect(audioLossText(problem)).toBe(text));
});
