import { act } from "react";
import { useNavigate } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RecordingStateProvider } from "../../../src/recording/state/RecordingStateProvider";
import { SidebarProvider, useSidebar, type SidebarValue } from "../../../src/recording/state/SidebarProvider";
import { setUsageReporter, type UsageReporter } from "../../../src/recording/state/usage";
import { installShell, mount, type FakeShell, type Mounted } from "./bridge";

let sidebar: SidebarValue;
let go: (to: string) => void;
function Probe() {
  sidebar = useSidebar();
  go = useNavigate();
  return null;
}

let shell: FakeShell;
let view: Mounted | undefined;
let reports: UsageReporter & { [k: string]: ReturnType<typeof vi.fn> };

beforeEach(() => {
  sessionStorage.clear();
  shell = installShell({
    api_get_meetings: () => [
      { id: "m-1", title: "Standup", createdAt: "2026-12-16T09:00:00Z" },
      { id: "m-2", title: "Review", createdAt: "2026-12-16T10:00:00Z" },
    ],
  });
  reports = { buttonClick: vi.fn(), transcriptionSuccess: vi.fn(), backendConnection: vi.fn() };
  setUsageReporter(reports);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  setUsageReporter(null);
  vi.restoreAllMocks();
});

const render = async (path = "/") => {
  view = await mount(
    <RecordingStateProvider>
      <SidebarProvider>
        <Probe />
      </SidebarProvider>
    </RecordingStateProvider>,
    path,
  );
};

describe("SidebarProvider", () => {
  it("lists the meetings with created_at and reports the back end reachable", async () => {
    await render();
    expect(sidebar.meetings).toEqual([
      { id: "m-1", title: "Standup", created_at: "2026-12-16T09:00:00Z" },
      { id: "m-2", title: "Review", created_at: "2026-12-16T10:00:00Z" },
    ]);
    expect(reports.backendConnection).toHaveBeenCalledWith(true, undefined);
  });

  it("empties the list and reports the error when the meetings cannot be read", async () => {
    shell.handle("api_get_meetings", () => {
      throw "database is locked";
    });
    await render();
    expect(sidebar.meetings).toEqual([]);
    expect(console.error).toHaveBeenCalledWith("Error fetching meetings:", "database is locked");
    expect(reports.backendConnection).toHaveBeenCalledWith(false, "database is locked");
  });

  // A write-up renames its meeting in the back end, whichever page (or none) started it.
  it.each(["outcome-written", "import-complete"])("reads the list again after %s", async (event) => {
    await render("/processing");
    shell.handle("api_get_meetings", () => [{ id: "m-1", title: "Office move quotes", createdAt: "2026-12-16T09:00:00Z" }]);
    await act(async () => shell.emit(event, { meeting_id: "m-1" }));
    expect(sidebar.meetings.map((m) => m.title)).toEqual(["Office move quotes"]);
  });

  // A meeting deleted by any caller (the local API, another page, the retention sweep) is removed
  // from the list too: every removal asks the pages to forget what it removed.
  it("reads the list again when a removal asks the pages to forget", async () => {
    shell.handle("api_get_meetings", () => [{ id: "m-1", title: "Office move quotes", createdAt: "2026-12-16T09:00:00Z" }]);
    await render("/processing");
    expect(sidebar.meetings.map((m) => m.id)).toEqual(["m-1"]);
    shell.handle("api_get_meetings", () => []);
    await act(async () => shell.emit("page-copies-request", { request: "r-1", action: "save" }));
    expect(sidebar.meetings.map((m) => m.id)).toEqual(["m-1"]);
    await act(async () => shell.emit("page-copies-request", { request: "r-2", action: "forget", meeting_ids: ["m-1"] }));
    expect(sidebar.meetings).toEqual([]);
  });

  it("an older read answering after the one a removal began keeps the removed meeting out", async () => {
    await render("/processing");
    const reads: ((v: unknown) => void)[] = [];
    shell.handle("api_get_meetings", () => new Promise((resolve) => reads.push(resolve)));
    await act(async () => void sidebar.refetchMeetings());
    await act(async () => shell.emit("page-copies-request", { request: "r-1", action: "forget", meeting_ids: ["m-2"] }));
    expect(reads.length).toBe(2);
    await act(async () => reads[1]([{ id: "m-1", title: "Standup", createdAt: "2026-12-16T09:00:00Z" }]));
    await act(async () =>
      reads[0]([
        { id: "m-1", title: "Standup", createdAt: "2026-12-16T09:00:00Z" },
        { id: "m-2", title: "Review", createdAt: "2026-12-16T10:00:00Z" },
      ]),
    );
    expect(sidebar.meetings.map((m) => m.id)).toEqual(["m-1"]);
  });

  it("puts the new-call placeholder back whenever the route becomes /", async () => {
    await render("/meeting-details");
    await act(async () => sidebar.setCurrentMeeting({ id: "m-2", title: "Review" }));
    expect(sidebar.currentMeeting.id).toBe("m-2");
    await act(async () => go("/"));
    expect(sidebar.currentMeeting).toEqual({ id: "intro-call", title: "+ New Call" });
  });

  it("Record on the home page asks the page to start", async () => {
    const started = vi.fn();
    window.addEventListener("start-recording-from-sidebar", started);
    await render("/");
    await act(async () => sidebar.handleRecordingToggle());
    window.removeEventListener("start-recording-from-sidebar", started);
    expect(started).toHaveBeenCalledTimes(1);
    expect(sessionStorage.getItem("autoStartRecording")).toBeNull();
    expect(reports.buttonClick).toHaveBeenCalledWith("start_recording", "sidebar");
  });

  it("Record elsewhere leaves the auto-start mark and goes home", async () => {
    await render("/settings");
    await act(async () => sidebar.handleRecordingToggle());
    expect(sessionStorage.getItem("autoStartRecording")).toBe("true");
    expect(view!.location()).toBe("/");
  });

  it("Record does nothing while recording", async () => {
    await render("/settings");
    await act(async () => shell.emit("recording-started"));
    await act(async () => sidebar.handleRecordingToggle());
    expect(sessionStorage.getItem("autoStartRecording")).toBeNull();
    expect(view!.location()).toBe("/settings");
    expect(reports.buttonClick).not.toHaveBeenCalled();
  });
});
