// The dock floating over the bottom of the sidebar: saving, recording, or idle with Record, with
// the recording status's message above it while there is one (a start that failed says why here).
import { FolderInput } from "lucide-react";
import { forwardRef } from "react";
import { useNavigate } from "react-router";
import { useImportDialog } from "../import/ImportDialogProvider";
import { useRecordingState } from "../recording/state/RecordingStateProvider";
import { useRecordingControls } from "../recording/state/useRecordingControls";
import { useSidebar } from "../recording/state/SidebarProvider";
import { isStopping } from "../recording/state/stateRules";
import { isBusy, type RecordingStatus } from "../recording/state/types";
import { clockText, useRecordingClock } from "./clock";
import { shortcutLabel } from "./device";
import { PermissionBanner } from "./PermissionBanner";

export type DockState = "saving" | "recording" | "idle";

export function dockState(status: RecordingStatus, isRecording: boolean): DockState {
  if (isStopping({ status })) return "saving";
  return isRecording ? "recording" : "idle";
}

export const Dock = forwardRef<HTMLDivElement>(function Dock(_props, ref) {
  const state = useRecordingState();
  const controls = useRecordingControls();
  const { handleRecordingToggle } = useSidebar();
  const navigate = useNavigate();
  const { openImportDialog } = useImportDialog();
  const which = dockState(state.status, state.isRecording);
  const seconds = useRecordingClock(state.clock);

  // Right above the row that shows the recording's state (and, when idle, right above Record).
  const message = state.statusMessage ? (
    <p className="dock-message glass" role={state.status === "error" ? "alert" : "status"} data-status={state.status}>
      {state.statusMessage}
    </p>
  ) : null;

  return (
    <div className="dock" ref={ref} data-dock={which}>
      {which !== "idle" && message}
      {which === "saving" && (
        <div className="dock-row glass">
          <button type="button" className="dock-status" onClick={() => navigate("/")}>
            <span className="spinner" aria-hidden="true" />
            <span>Saving the meeting…</span>
          </button>
        </div>
      )}
      {which === "recording" && (
        <div className="dock-row glass">
          <button type="button" className="dock-status" onClick={() => navigate("/")} aria-label={`Recording, ${clockText(seconds)}`}>
            <span className="dock-dot" data-pulse={!state.isPaused} aria-hidden="true" />
            <span className="mono">{clockText(seconds)}</span>
          </button>
          <button
            type="button"
            className="pill-button"
            disabled={controls.isPausing || controls.isResuming || controls.isStopping}
            onClick={() => void (state.isPaused ? controls.resumeRecording() : controls.pauseRecording())}
          >
            {state.isPaused ? "Resume" : "Pause"}
          </button>
          <button
            type="button"
            className="pill-button"
            data-action="stop"
            disabled={controls.isStopping || controls.isStartingRecording || state.isStartingRecording}
            onClick={() => void controls.stopRecording()}
          >
            Stop
          </button>
        </div>
      )}
      {which === "idle" && (
        <>
          <PermissionBanner />
          {message}
          <div className="dock-row" style={{ padding: 0 }}>
            <button
              type="button"
              className="record-button"
              data-action="record"
              disabled={controls.isStartingRecording || isBusy(state.status)}
              onClick={handleRecordingToggle}
            >
              <span className="dock-dot" aria-hidden="true" />
              <span>Record</span>
              <kbd>{shortcutLabel("R")}</kbd>
            </button>
            <button type="button" className="round-button" aria-label="Bring a recording" title="Bring a recording" onClick={() => openImportDialog()}>
              <FolderInput size={18} aria-hidden="true" />
            </button>
          </div>
        </>
      )}
    </div>
  );
});
