// Files dragged onto the window: the overlay while a drag is over it, and on a drop the first
// file the import takes opens the dialog.
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { listen } from "../lib/ipc";
import { useImportDialog } from "./ImportDialogProvider";
import { SUPPORTED_FORMATS_TEXT, isImportable } from "./importFormats";
import { deviceNoun } from "../shell/device";

/** The shell's events for files dragged onto the window. */
export const DRAG_ENTER = "shell:drag-enter";
export const DRAG_LEAVE = "shell:drag-leave";
export const DRAG_DROP = "shell:drag-drop";

/** What a drop of `paths` does: open the dialog for the first importable path, else say what is taken. */
export function takeDrop(paths: readonly string[], open: (path: string) => void) {
  const first = paths.find(isImportable);
  if (first) return open(first);
  if (paths.length > 0) toast.error("Please drop an audio file or a transcript", { description: SUPPORTED_FORMATS_TEXT });
}

export function DropOverlay() {
  const { openImportDialog } = useImportDialog();
  const [shown, setShown] = useState(false);

  useEffect(() => {
    let gone = false;
    const stops: (() => void)[] = [];
    void (async () => {
      try {
        stops.push(await listen(DRAG_ENTER, () => setShown(true)));
        stops.push(await listen(DRAG_LEAVE, () => setShown(false)));
        stops.push(
          await listen<{ paths?: string[] }>(DRAG_DROP, ({ payload }) => {
            setShown(false);
            takeDrop(Array.isArray(payload?.paths) ? payload.paths : [], openImportDialog);
          }),
        );
      } catch (e) {
        console.error("[Import] could not listen to file drops:", e);
      }
      if (gone) stops.splice(0).forEach((stop) => stop());
    })();
    return () => {
      gone = true;
      stops.splice(0).forEach((stop) => stop());
    };
  }, [openImportDialog]);

  if (!shown) return null;
  return (
    <div className="drop-overlay glass" data-overlay="drop" style={{ position: "fixed", inset: 16, border: "2px dashed currentColor", borderRadius: 24, zIndex: 50 }}>
      <h2>Drop it anywhere.</h2>
      <p>Any audio or video file. It is read here on this {deviceNoun()} and written up.</p>
      <button type="button" className="secondary" onClick={() => setShown(false)}>
        Close
      </button>
    </div>
  );
}
