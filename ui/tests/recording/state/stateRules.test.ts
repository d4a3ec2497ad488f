import { describe, expect, it } from "vitest";
import { fromBackend, INITIAL_SNAPSHOT, onRecordingEvent, type RecordingEvent, type RecordingSnapshot } from "../../../src/recording/state/stateRules";
import type { BackendRecordingState } from "../../../src/recording/state/recordingService";
import type { RecordingStatus } from "../../../src/recording/state/types";

const at = (status: RecordingStatus, more: Partial<RecordingSnapshot> = {}): RecordingSnapshot => ({
  ...INITIAL_SNAPSHOT,
  status,
  ...more,
});
const live = { isRecording: true, isActive: true, recordingDuration: 10, activeDuration: 8 };

describe("recording events", () => {
  const cases: [string, RecordingSnapshot, RecordingEvent, Partial<RecordingSnapshot>][] = [
    ["starting from idle", at("idle"), { kind: "starting" }, { status: "starting", statusMessage: "Starting recording..." }],
    ["starting while already recording", at("recording", live), { kind: "starting" }, { status: "recording", statusMessage: undefined }],
    ["started", at("starting"), { kind: "started" }, { isRecording: true, isPaused: false, isActive: true, status: "recording" }],
    ["start failed with a message", at("starting"), { kind: "start-failed", payload: { message: "no mic" } }, { status: "error", statusMessage: "no mic" }],
    ["start failed without one", at("starting"), { kind: "start-failed", payload: null }, { status: "error", statusMessage: "Recording failed to start" }],
    ["start failed when not starting", at("recording", live), { kind: "start-failed" }, { status: "recording" }],
    ["stopped while recording", at("recording", live), { kind: "stopped" }, { isRecording: false, activeDuration: null, recordingDuration: null, status: "stopping", statusMessage: "Stopping recording..." }],
    ["stopped while saving", at("saving", { ...live, statusMessage: "Saving meeting to database..." }), { kind: "stopped" }, { isRecording: false, status: "saving", statusMessage: "Saving meeting to database..." }],
    ["stopped while processing", at("processing", live), { kind: "stopped" }, { status: "processing" }],
    ["stopped while stopping", at("stopping", live), { kind: "stopped" }, { status: "stopping" }],
    ["paused", at("recording", live), { kind: "paused" }, { isPaused: true, isActive: false, isRecording: true }],
    ["resumed", at("recording", { ...live, isPaused: true, isActive: false }), { kind: "resumed" }, { isPaused: false, isActive: true }],
  ];
  it.each(cases)("%s", (_, prev, event, expected) => {
    expect(onRecordingEvent(prev, event)).toMatchObject(expected);
  });

  it("answers the same object when nothing changes", () => {
    const s = at("recording", live);
    expect(onRecordingEvent(s, { kind: "started" })).toBe(s);
  });
});

describe("state read from the back end", () => {
  const backend = (recording: boolean, paused = false) => ({
    is_recording: recording,
    is_paused: paused,
    is_active: recording && !paused,
    recording_duration: recording ? 65.5 : null,
    active_duration: recording ? 60 : null,
  });
  // During a stop the back end's manager is gone: it says so, with the length the stop found.
  const stopping = { is_recording: true, is_paused: false, is_active: false, recording_duration: null, active_duration: 42.4, is_stopping: true };
  const cases: [string, RecordingSnapshot, BackendRecordingState, Partial<RecordingSnapshot>][] = [
    ["a reload during a recording", at("idle"), backend(true), { isRecording: true, isActive: true, status: "recording", activeDuration: 60, recordingDuration: 65.5 }],
    ["a reload during a stop shows it finishing, at its length", at("idle"), stopping, { status: "stopping", clock: { base: 42.4, at: 0, running: false } }],
    ["a stop from elsewhere while recording", at("recording", live), stopping, { status: "stopping", statusMessage: "Stopping recording..." }],
    ["a stop of the page's own keeps its status and its clock", at("processing", { clock: { base: 41, at: 5, running: false } }), stopping, { status: "processing", clock: { base: 41, at: 5, running: false } }],
    ["recording after an error", at("error", { statusMessage: "x" }), backend(true), { status: "recording", statusMessage: undefined }],
    ["paused", at("recording", live), backend(true, true), { isPaused: true, isActive: false }],
    ["recording while the page saves", at("saving"), backend(true), { status: "saving", isRecording: true }],
    ["not recording keeps the stop's status", at("processing", live), backend(false), { isRecording: false, activeDuration: null, status: "processing" }],
  ];
  it.each(cases)("%s", (_, prev, b, expected) => {
    expect(fromBackend(prev, b)).toMatchObject(expected);
  });

  it("replaces the state only when a field differs", () => {
    const s = fromBackend(at("idle"), backend(true));
    expect(fromBackend(s, backend(true))).toBe(s);
    expect(fromBackend(INITIAL_SNAPSHOT, backend(false))).toBe(INITIAL_SNAPSHOT);
  });
});
