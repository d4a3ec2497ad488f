// Files opened with the running application: the back end copies each into its import inbox and
// says so; the watcher takes it and opens the dialog for it, but never in the middle of a
// recording or of another import. Then the file waits and the user is told once.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { useIpcEvent } from "../home/useIpcEvent";
import { invoke } from "../lib/ipc";
import { useRecordingState } from "../recording/state/RecordingStateProvider";
import { isBusy } from "../recording/state/types";
import { useImportDialog } from "./ImportDialogProvider";
import { isImportable } from "./importFormats";
import { useImportJob } from "./ImportJobProvider";

const UNREADABLE = "Send an audio or video recording, or a text transcript.";
const discard = (path: string) => invoke("import_discard_inbox_file", { path }).catch(() => {});

export function InboxWatcher() {
  const [pending, setPending] = useState<string | null>(null);
  const pendingRef = useRef<string | null>(null);
  const told = useRef<string | null>(null);
  const { openImportDialog } = useImportDialog();
  const recording = useRecordingState();
  const job = useImportJob();

  const take = useCallback(async () => {
    try {
      const path = await invoke<string | null>("import_take_pending_file");
      if (!path) return;
      if (!isImportable(path)) {
        void discard(path);
        toast.error("Brisel cannot read that file", { description: UNREADABLE });
        return;
      }
      if (pendingRef.current && pendingRef.current !== path) void discard(pendingRef.current);
      pendingRef.current = path;
      setPending(path);
    } catch {
      // Nothing waits, or the back end cannot say; the next event asks again.
    }
  }, []);

  useEffect(() => void take(), [take]);
  useIpcEvent("import-file-opened", () => void take());
  // The reason, when it is not that the file cannot be read (an erasure or deletion under way).
  useIpcEvent<string | null>("import-file-rejected", (why) =>
    toast.error("Brisel could not take that file", { description: typeof why === "string" && why ? why : UNREADABLE }),
  );

  const recordingBusy = recording.isRecording || isBusy(recording.status) || recording.isStartingRecording;
  const blocked = recordingBusy || job.isProcessing;
  useEffect(() => {
    if (!pending) return;
    if (!blocked) {
      pendingRef.current = null;
      told.current = null;
      setPending(null);
      openImportDialog(pending);
      return;
    }
    if (told.current === pending) return;
    told.current = pending;
    toast.info(recordingBusy ? "Your file is ready. It opens when this recording is done." : "Your file is ready. It opens when the current import is done.");
  }, [pending, blocked, recordingBusy, openImportDialog]);

  return null;
}
