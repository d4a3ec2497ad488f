// The application's frame once setup is done: the drag strip, the sidebar and the routed page.
import { useEffect, useRef, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";
import { useRecordingState } from "../recording/state/RecordingStateProvider";
import { IosHomeProvider } from "../sessions/IosHomeProvider";
import { SessionActivityReports } from "../recording/state/SessionActivityReports";
import { DRAG_REGION_ATTRIBUTE, installDragRegions } from "./dragRegion";
import { Sidebar } from "./Sidebar";
import { SidebarSearchProvider } from "./SidebarSearch";
import { useKeyboardShortcuts } from "./useKeyboardShortcuts";

export function DesktopShell({ children }: { children: ReactNode }) {
  return (
    <SidebarSearchProvider>
      <IosHomeProvider>
        <Frame>{children}</Frame>
      </IosHomeProvider>
    </SidebarSearchProvider>
  );
}

function Frame({ children }: { children: ReactNode }) {
  useKeyboardShortcuts();
  useEffect(() => installDragRegions(), []);
  useHomeWhenRecordingStarts();

  return (
    <>
      <SessionActivityReports />
      <div className="drag-strip" {...{ [DRAG_REGION_ATTRIBUTE]: "" }} />
      <div className="desktop" data-app="ready">
        <Sidebar />
        <main className="main-panel glass">{children}</main>
      </div>
    </>
  );
}

/** A recording that starts while another page is open brings the home page, where it is shown. */
function useHomeWhenRecordingStarts(): void {
  const { isRecording } = useRecordingState();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const was = useRef(isRecording);
  useEffect(() => {
    if (isRecording && !was.current && pathname !== "/") navigate("/");
    was.current = isRecording;
  }, [isRecording, pathname, navigate]);
}
