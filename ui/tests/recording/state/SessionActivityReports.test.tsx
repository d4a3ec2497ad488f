import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RecordingStateProvider } from "../../../src/recording/state/RecordingStateProvider";
import { SessionActivityReports } from "../../../src/recording/state/SessionActivityReports";
import { installShell, mount, settle, type FakeShell, type Mounted } from "./bridge";

let title = "Design review";
vi.mock("../../../src/recording/transcript/TranscriptProvider", () => ({ useTranscripts: () => ({ meetingTitle: title }) }));

let shell: FakeShell;
let view: Mounted | undefined;
let active = 30;
beforeEach(() => {
  active = 30;
  shell = installShell({
    get_recording_state: () => ({ is_recording: true, is_paused: false, is_active: true, recording_duration: active, active_duration: active }),
  });
  vi.spyOn(Date, "now").mockReturnValue(1_000_000);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.restoreAllMocks();
});

const reports = () => shell.calls.filter((c) => c.cmd.startsWith("recording_session_")).map((c) => [c.cmd, c.args]);

describe("SessionActivityReports", () => {
  it("reports start, each pause change and the end of one recording", async () => {
    view = await mount(
      <RecordingStateProvider>
        <SessionActivityReports />
      </RecordingStateProvider>,
    );
    await settle();
    await act(async () => shell.emit("recording-paused"));
    await act(async () => shell.emit("recording-paused"));
    await act(async () => shell.emit("recording-resumed"));
    await act(async () => shell.emit("recording-stopped", {}));
    expect(reports()).toEqual([
      ["recording_session_start_activity", { startedAtMs: 1_000_000 - 30_000, title: "Design review" }],
      ["recording_session_update_activity", { paused: true, startedAtMs: 970_000, elapsedSeconds: 30 }],
      ["recording_session_update_activity", { paused: false, startedAtMs: 970_000, elapsedSeconds: 30 }],
      ["recording_session_end_activity", {}],
    ]);
  });

  it("names an untitled session Recording and only logs failures", async () => {
    title = "";
    shell.handle("recording_session_start_activity", () => {
      throw "no session";
    });
    view = await mount(
      <RecordingStateProvider>
        <SessionActivityReports />
      </RecordingStateProvider>,
    );
    await settle();
    expect(reports()[0]).toEqual(["recording_session_start_activity", { startedAtMs: 970_000, title: "Recording" }]);
    expect(console.error).toHaveBeenCalledWith("[recording-session] start activity failed:", "no session");
  });
});
