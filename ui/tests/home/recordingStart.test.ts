import { describe, expect, it } from "vitest";
import { startFailure, stopsRecording } from "../../src/home/recordingStart";

describe("startFailure", () => {
  it.each([
    ["Recording already in progress", { status: "recording" }],
    [
      "TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED",
      { status: "error", message: "Speech recognition could not initialize. Restart Brisel. If the problem continues, repair or reinstall the app." },
    ],
    ["no microphone", { status: "error", message: "no microphone", alert: "Failed to start recording.\n\nno microphone" }],
    [new Error("boom"), { status: "error", message: "boom", alert: "Failed to start recording.\n\nboom" }],
  ])("%s", (error, outcome) => expect(startFailure(error)).toEqual(outcome));
});

describe("stopsRecording", () => {
  it.each([
    [{ phase: "active" }, true, true],
    [{ phase: "active" }, false, false],
    [{ phase: "startup" }, true, false],
    [null, true, false],
  ])("%o while live=%s → %s", (payload, live, stops) => expect(stopsRecording(payload, live)).toBe(stops));
});
