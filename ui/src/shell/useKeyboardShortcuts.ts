// The one key-down listener of the window: decides with shortcutAction, then acts.
import { useEffect, useRef } from "react";
import { useNavigate } from "react-router";
import { useRecordingState } from "../recording/state/RecordingStateProvider";
import { useRecordingControls } from "../recording/state/useRecordingControls";
import { useSidebar } from "../recording/state/SidebarProvider";
import { isDialogOpen, isField, isInControl, shortcutAction, type ShortcutAction } from "./keyboard";
import { IMPORT_EVENT } from "../import/ImportDialogProvider";
import { focusSearchField, useSidebarSearch } from "./SidebarSearch";

const EVENTS: Partial<Record<ShortcutAction, string>> = {
  export: "brisel:export",
  "send-default": "brisel:send-default",
  tag: "brisel:tag",
  share: "brisel:share",
  import: IMPORT_EVENT,
};

export function useKeyboardShortcuts(): void {
  const state = useRecordingState();
  const controls = useRecordingControls();
  const { handleRecordingToggle } = useSidebar();
  const { openSearch } = useSidebarSearch();
  const navigate = useNavigate();
  // The listener stays installed; it reads what is current through this.
  const current = useRef({ state, controls, handleRecordingToggle, openSearch, navigate });
  current.current = { state, controls, handleRecordingToggle, openSearch, navigate };

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      const { state, controls, handleRecordingToggle, openSearch, navigate } = current.current;
      const action = shortcutAction(
        { key: e.key, code: e.code, repeat: e.repeat, command: e.metaKey || e.ctrlKey, alt: e.altKey, shift: e.shiftKey },
        {
          inField: isField(e.target),
          inControl: isInControl(e.target),
          dialogOpen: isDialogOpen(),
          isRecording: state.isRecording,
          isPaused: state.isPaused,
          status: state.status,
        },
      );
      if (!action) return;
      if (action === "play-pause") {
        // A page that handles playback cancels the event; only then is the key's default dropped.
        const handled = !window.dispatchEvent(new Event("brisel:play-pause", { cancelable: true }));
        if (handled) e.preventDefault();
        return;
      }
      e.preventDefault();
      const event = EVENTS[action];
      if (event) {
        window.dispatchEvent(new Event(event));
        return;
      }
      switch (action) {
        case "pause":
          void controls.pauseRecording();
          break;
        case "resume":
          void controls.resumeRecording();
          break;
        case "stop":
          void controls.stopRecording();
          break;
        case "toggle-recording":
          handleRecordingToggle();
          break;
        case "search":
          openSearch(true);
          focusSearchField();
          break;
        case "settings":
          navigate("/settings");
          break;
        default:
          break;
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);
}
