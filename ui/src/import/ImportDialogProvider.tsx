// Who may open the import dialog, and with which file. The root layout holds the one dialog; a
// file chosen for it that was never imported is handed back to the back end, which deletes it
// when it lies in its import inbox (a file opened with the app), and leaves any other alone.
import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import { useWindowEvent } from "../shell/useWindowEvent";
import { invoke } from "../lib/ipc";

export interface ImportDialogValue {
  openImportDialog(path?: string | null): void;
}

interface DialogState {
  open: boolean;
  preselected: string | null;
  close(): void;
  /** The dialog started an import: its file is the import's now. */
  markStarted(): void;
}

/** The window event on which the dialog opens with no file chosen (the keyboard's Ctrl+I). */
export const IMPORT_EVENT = "brisel:import";

const ImportDialogContext = createContext<ImportDialogValue | null>(null);
const DialogStateContext = createContext<DialogState | null>(null);

export function useImportDialog(): ImportDialogValue {
  const value = useContext(ImportDialogContext);
  if (!value) throw new Error("useImportDialog must be used within ImportDialogProvider");
  return value;
}

export function useImportDialogState(): DialogState {
  const value = useContext(DialogStateContext);
  if (!value) throw new Error("useImportDialogState must be used within ImportDialogProvider");
  return value;
}

const discard = (path: string) => void invoke("import_discard_inbox_file", { path }).catch(() => {});

export function ImportDialogProvider({ children }: { children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const [preselected, setPreselected] = useState<string | null>(null);
  const chosen = useRef<string | null>(null);
  const started = useRef(false);

  const openImportDialog = useCallback((path?: string | null) => {
    if (path) {
      if (chosen.current && chosen.current !== path) discard(chosen.current);
      chosen.current = path;
      setPreselected(path);
    }
    started.current = false;
    setOpen(true);
  }, []);

  const close = useCallback(() => {
    if (!started.current && chosen.current) discard(chosen.current);
    chosen.current = null;
    started.current = false;
    setPreselected(null);
    setOpen(false);
  }, []);

  const markStarted = useCallback(() => {
    started.current = true;
  }, []);

  useWindowEvent(IMPORT_EVENT, () => openImportDialog());

  const value = useMemo(() => ({ openImportDialog }), [openImportDialog]);
  const state = useMemo(() => ({ open, preselected, close, markStarted }), [open, preselected, close, markStarted]);
  return (
    <ImportDialogContext.Provider value={value}>
      <DialogStateContext.Provider value={state}>{children}</DialogStateContext.Provider>
    </ImportDialogContext.Provider>
  );
}
