import { act } from "react";
import { ImportDialogProvider, useImportDialogState } from "../../src/import/ImportDialogProvider";
import { MemoryRouter, useLocation } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { RecordingState } from "../../src/recording/state/types";
import { fakeBridge, removeBridge, render, settle } from "./support";

// The recording state and controls are doubles here: the frame only reads and calls them.
const recording = vi.hoisted(() => ({ state: {} as Partial<RecordingState>, controls: {} as Record<string, unknown>, toggle: vi.fn(), meetings: [] }));
vi.mock("../../src/recording/state/RecordingStateProvider", () => ({ useRecordingState: () => recording.state }));
vi.mock("../../src/recording/state/useRecordingControls", () => ({ useRecordingControls: () => recording.controls }));
// The activity reports have their own tests; here they would only need the transcript provider.
vi.mock("../../src/recording/state/SessionActivityReports", () => ({ SessionActivityReports: () => null }));
vi.mock("../../src/recording/state/SidebarProvider", () => ({
  useSidebar: () => ({
    meetings: recording.meetings,
    handleRecordingToggle: recording.toggle,
  }),
}));

// The import row has its own tests.
vi.mock("../../src/import/ImportRow", () => ({ ImportRow: () => null }));

const { DesktopShell } = await import("../../src/shell/DesktopShell");

let path = "";
let importOpen = false;
function Where() {
  const l = useLocation();
  path = l.pathname + l.search;
  importOpen = useImportDialogState().open;
  return null;
}

function setState(s: Partial<RecordingState>) {
  const running = s.isRecording === true && s.isPaused !== true;
  const clock = { base: s.activeDuration ?? 0, at: Date.now(), running };
  recording.state = { isRecording: false, isPaused: false, activeDuration: null, status: "idle", isStartingRecording: false, clock, ...s };
}

beforeEach(() => {
  setState({});
  recording.controls = {
    pauseRecording: vi.fn(async () => {}),
    resumeRecording: vi.fn(async () => {}),
    stopRecording: vi.fn(async () => {}),
    isPausing: false,
    isResuming: false,
    isStopping: false,
    isStartingRecording: false,
  };
  recording.toggle.mockReset();
  fakeBridge({
    get_audio_devices: () => [{ device_type: "Input" }],
    api_get_call_audio_permission: () => ({ supported: true, status: "granted" }),
    api_get_timeline: () => [
      { id: "a/1", title: "Standup", startedAt: new Date().toISOString(), status: "completed" },
      { id: "b", title: "<b>Retro</b>", startedAt: new Date().toISOString(), status: "completed" },
    ],
    api_get_calendar_connection_status: () => ({ email: "me@example.com" }),
    api_get_microsoft_calendar_connection_status: () => null,
  });
});
afterEach(removeBridge);

const shell = (at: string) => (
  <MemoryRouter initialEntries={[at]}>
    <ImportDialogProvider>
      <DesktopShell>
        <Where />
      </DesktopShell>
    </ImportDialogProvider>
  </MemoryRouter>
);

describe("the desktop frame", () => {
  it("lists the meetings as links, marks the open one, and shows titles as text", async () => {
    const view = await render(shell("/meeting-details?id=a%2F1"));
    await settle();
    const rows = [...view.container.querySelectorAll<HTMLAnchorElement>(".session-row")];
    expect(rows.map((r) => r.getAttribute("href"))).toEqual(["/meeting-details?id=a%2F1", "/meeting-details?id=b"]);
    expect(rows.map((r) => r.getAttribute("aria-current"))).toEqual(["page", null]);
    expect(rows[1].querySelector(".session-title")?.textContent).toBe("<b>Retro</b>");
    view.unmount();
  });

  it("goes home when a recording starts elsewhere, and the dock follows the recording", async () => {
    const view = await render(shell("/settings"));
    const record = view.container.querySelector<HTMLButtonElement>('button[data-action="record"]')!;
    act(() => record.click());
    expect(recording.toggle).toHaveBeenCalledOnce();

    setState({ isRecording: true, status: "recording", activeDuration: 65 });
    view.root.render(shell("/settings"));
    await settle();
    expect(path).toBe("/");
    expect(view.container.querySelector(".dock-status")?.textContent).toBe("01:05");
    const stop = view.container.querySelector<HTMLButtonElement>('button[data-action="stop"]')!;
    act(() => stop.click());
    expect(recording.controls.stopRecording).toHaveBeenCalledOnce();
    const pause = [...view.container.querySelectorAll("button")].find((b) => b.textContent === "Pause")!;
    act(() => pause.click());
    expect(recording.controls.pauseRecording).toHaveBeenCalledOnce();

    setState({ isRecording: false, status: "saving" });
    view.root.render(shell("/settings"));
    await settle();
    expect(view.container.querySelector("[data-dock]")?.getAttribute("data-dock")).toBe("saving");
    expect(view.container.textContent).toContain("Saving the meeting…");
    view.unmount();
  });

  it("Ctrl+I opens the import dialog; a plain I does not", async () => {
    const view = await render(shell("/"));
    await settle();
    const press = (init: KeyboardEventInit) =>
      act(() => void document.body.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));
    press({ key: "i", code: "KeyI" });
    expect(importOpen).toBe(false);
    press({ key: "i", code: "KeyI", ctrlKey: true });
    expect(importOpen).toBe(true);
    view.unmount();
  });

  it("keeps Record disabled while a start or a stop runs", async () => {
    for (const status of ["starting", "stopping", "processing", "saving"] as const) {
      setState({ status, isRecording: false });
      const view = await render(shell("/"));
      const record = view.container.querySelector<HTMLButtonElement>('button[data-action="record"]');
      // Stopping, processing and saving show the saving row instead of Record.
      if (record) expect(record.disabled, status).toBe(true);
      view.unmount();
    }
  });
});
