// Deleting everything: a question, the typed phrase, the run with its progress, and the result.
// The dialog cannot be closed while the run lasts; closing it afterwards reloads the whole page so
// that every view shows the empty state.
import { useEffect, useRef, useState } from "react";
import { describeError } from "../../lib/errorText";
import { invoke, listen } from "../../lib/ipc";
import { RowButton, TitledSheet } from "../kit";
import { PAGES_DID_NOT_ANSWER } from "./pageCopies";
import { WIPE_PHRASE, wipePhraseMatches, wipeSentences, type WipeResult } from "./privacyText";

type Stage = "ask" | "type" | "working" | "done";

export interface WipeDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  device: string;
  /** What closing after a finished wipe does; the page reloads unless told otherwise. */
  onFinished?(): void;
}

/**
 * Set for the page that reloads after a wipe: every page Settings was opened from is gone with the
 * meetings, so Done goes home rather than back.
 */
export const AFTER_WIPE_KEY = "brisel.settingsAfterWipe";

const reloadAfterWipe = () => {
  window.sessionStorage.setItem(AFTER_WIPE_KEY, "1");
  window.location.reload();
};

export function WipeDialog({ open, onOpenChange, device, onFinished = reloadAfterWipe }: WipeDialogProps) {
  const [stage, setStage] = useState<Stage>("ask");
  const [typed, setTyped] = useState("");
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [result, setResult] = useState<WipeResult | null>(null);
  const [error, setError] = useState("");
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!open) return;
    setStage("ask");
    setTyped("");
    setProgress(null);
    setResult(null);
    setError("");
    let stop: (() => void) | null = null;
    let live = true;
    listen<{ done: number; total: number }>("wipe-progress", (e) => setProgress(e.payload)).then(
      (un) => (live ? (stop = un) : un()),
      () => {},
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [open]);

  useEffect(() => {
    if (stage === "type") input.current?.focus();
  }, [stage]);

  const ready = wipePhraseMatches(typed);
  const run = async () => {
    if (!ready || stage !== "type") return;
    setStage("working");
    try {
      setResult(await invoke<WipeResult>("api_delete_everything", { confirmation: typed }));
      setStage("done");
    } catch (e) {
      setError(describeError(e));
      setStage("type");
    }
  };

  const close = (next: boolean) => {
    if (next || stage === "working") return;
    onOpenChange(false);
    if (stage === "done") onFinished();
  };

  const percent = progress && progress.total > 0 ? Math.round((progress.done / progress.total) * 100) : 0;
  return (
    <TitledSheet open={open} onOpenChange={close} title={stage === "done" ? "Deleted." : "Delete everything?"}>
      {stage === "ask" && (
        <>
          <p className="settings-sheet-text">
            {`Every meeting, recording, transcript, outcome, saved word, dictation and voice on this ${device} is deleted. Meetings on legal hold are kept. Settings, destinations and the receipts of removal requests stay. Anything already sent stays where it went. This cannot be undone.`}
          </p>
          <div className="settings-sheet-buttons">
            <RowButton label="Keep" onClick={() => close(false)} />
            <RowButton label="Continue" variant="destructive" onClick={() => setStage("type")} />
          </div>
        </>
      )}
      {stage === "type" && (
        <>
          <p className="settings-sheet-text">{`To go on, type ${WIPE_PHRASE} below.`}</p>
          <input
            ref={input}
            className="settings-sheet-input"
            value={typed}
            placeholder={WIPE_PHRASE}
            aria-label={`Type ${WIPE_PHRASE} to confirm`}
            autoCapitalize="off"
            autoCorrect="off"
            spellCheck={false}
            onChange={(e) => setTyped(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void run();
              }
            }}
          />
          {error && <p className="settings-sheet-error">{error}</p>}
          <div className="settings-sheet-buttons">
            <RowButton label="Keep" onClick={() => close(false)} />
            <RowButton label={error === PAGES_DID_NOT_ANSWER ? "Try again" : "Delete everything"} variant="destructive" disabled={!ready} onClick={() => void run()} />
          </div>
        </>
      )}
      {stage === "working" && (
        <>
          <p className="settings-sheet-text">Deleting. Keep Brisel open until it is done.</p>
          <div className="settings-meter" role="progressbar" aria-label="Deleting" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
            <div className="settings-meter-fill" style={{ width: `${percent}%` }} />
          </div>
          <p className="settings-row-description">{progress ? `${progress.done} of ${progress.total}` : "Starting"}</p>
        </>
      )}
      {stage === "done" && result && (
        <>
          <p className="settings-sheet-text">{wipeSentences(result)}</p>
          <div className="settings-sheet-buttons">
            <RowButton label="Done" onClick={() => close(false)} />
          </div>
        </>
      )}
    </TitledSheet>
  );
}
