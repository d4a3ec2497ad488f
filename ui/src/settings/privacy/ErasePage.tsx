// The Remove a person page: pick who asked (a named voice or a typed name), see where the name
// appears, choose how far to go, confirm, follow the run and keep a receipt without the name.
// Only the answer for the name currently typed is shown: a late answer for an earlier name is
// dropped, so the counts and the confirmation always belong to what the user sees.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { confirmAction } from "../../lib/confirm";
import { describeError } from "../../lib/errorText";
import { invoke, listen } from "../../lib/ipc";
import { AlertConfirm, ChoiceChipsRow, Footnote, LeadParagraph, MeterRow, RadioList, SettingsRow, SettingsSection } from "../kit";
import {
  IN_PROGRESS_NOTE,
  MIN_NAME,
  NEUTRAL,
  RECEIPT_TITLES,
  actionEnabled,
  actionLabel,
  confirmation,
  countsOf,
  deleteModeDescription,
  holdFootnote,
  offeredVoices,
  receiptSentence,
  receiptTime,
  statusLine,
  type EraseMode,
  type ErasureResult,
  type Receipt,
  type Voice,
} from "./eraseText";
import { recoveryStore } from "../../recording/transcript/RecoveryStore";
import { saveUnsavedCopies } from "../../recording/transcript/startupRecovery";
import { summaryLanguageStore } from "../../recording/transcript/summaryLanguageStore";
import { PAGES_DID_NOT_ANSWER, UNSAVED_COPY_REFUSAL, discardUnsaved } from "./pageCopies";
import "./privacy.css";

/** Quiet time after the last change of the name before it is searched. */
export const SEARCH_DELAY_MS = 300;
const OTHER = "__other__";

export function ErasePage() {
  const [voices, setVoices] = useState<Voice[]>([]);
  const [receipts, setReceipts] = useState<Receipt[]>([]);
  const [chosen, setChosen] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [mode, setMode] = useState<EraseMode>("replace");
  const [result, setResult] = useState<ErasureResult | null>(null);
  const [resultFor, setResultFor] = useState("");
  const [asking, setAsking] = useState(false);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [done, setDone] = useState<Receipt | null>(null);
  const [busy, setBusy] = useState(false);
  const current = useRef("");

  // A recording or an import in progress is a meeting only once it ends: the run refuses until
  // then, and the page says so. Asked on opening and with every search answer.
  const checkBusy = useCallback(async () => {
    const [recording, importing] = await Promise.all([
      invoke<boolean>("is_recording").catch(() => false),
      invoke<boolean>("is_import_in_progress_command").catch(() => false),
    ]);
    setBusy(recording === true || importing === true);
  }, []);

  const listReceipts = useCallback(
    () =>
      invoke<Receipt[]>("api_list_erasure_receipts").then(
        (r) => setReceipts(Array.isArray(r) ? r : []),
        () => toast.error("Could not load the receipts."),
      ),
    [],
  );
  const listVoices = useCallback(async () => {
    let offered: Voice[] = [];
    try {
      const all = await invoke<Voice[]>("api_list_voices");
      offered = offeredVoices(Array.isArray(all) ? all : []);
    } catch {
      offered = [];
    }
    setVoices(offered);
    if (offered.length === 0) setChosen(OTHER);
    return offered;
  }, []);

  useEffect(() => {
    void listReceipts();
    void listVoices();
    void checkBusy();
  }, [listReceipts, listVoices, checkBusy]);

  const trimmed = name.trim();
  useEffect(() => {
    current.current = trimmed;
    if (trimmed.length < MIN_NAME) {
      setResult(null);
      setResultFor("");
      return;
    }
    const timer = setTimeout(() => {
      invoke<ErasureResult>("api_erasure_search", { query: trimmed }).then(
        (answer) => {
          if (current.current !== trimmed) return;
          setResult(answer);
          setResultFor(trimmed);
          void checkBusy();
        },
        () => current.current === trimmed && toast.error("The search could not run."),
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [trimmed, checkBusy]);

  const shown = result && resultFor === trimmed && trimmed.length >= MIN_NAME ? result : null;
  const counts = shown ? countsOf(shown) : null;
  const working = progress !== null;

  const choose = (value: string) => {
    setDone(null);
    setChosen(value);
    if (value === OTHER) setName("");
    else setName(voices.find((v) => v.id === value)?.name ?? "");
  };

  const apply = async () => {
    if (!counts) return;
    setAsking(false);
    setDone(null);
    setProgress({ done: 0, total: counts.sessions });
    let stop: (() => void) | null = null;
    try {
      stop = await listen<{ done: number; total: number }>("erasure-progress", (e) => setProgress(e.payload)).catch(() => null);
      const receipt = await invoke<Receipt>("api_erasure_apply", { query: trimmed, mode });
      setDone(receipt);
      setName("");
      setChosen(OTHER);
      void listVoices();
    } catch (e) {
      const why = describeError(e);
      if (why === UNSAVED_COPY_REFUSAL) settleUnsaved(why);
      else if (why === PAGES_DID_NOT_ANSWER) toast.error(why, { id: "pages-did-not-answer", duration: Infinity, action: { label: "Try again", onClick: () => void apply() } });
      else toast.error(why);
    } finally {
      stop?.();
      setProgress(null);
      void listReceipts();
    }
  };

  // A recording kept for the next start could not be saved: the user saves it again, or gives it up.
  const settleUnsaved = (why: string) => {
    const deps = {
      invoke,
      store: recoveryStore,
      applyPinnedDefault: (id: string) => summaryLanguageStore.applyPinnedDefault(id),
      // The list follows at its next refresh; this page does not show it.
      refetchMeetings: () => Promise.resolve(),
      navigate: () => {},
      tellFailed: () => {},
      now: Date.now,
    };
    toast.error(why, {
      id: "unsaved-copy",
      duration: Infinity,
      action: {
        label: "Save it again",
        onClick: () =>
          void saveUnsavedCopies(deps).then((left) =>
            left === 0 ? toast.success("The recording was saved. Remove the person now.") : toast.error("The recording still could not be saved."),
          ),
      },
      cancel: {
        label: "Discard it",
        onClick: () =>
          void confirmAction("The recording's lines and audio are deleted and cannot be brought back.", { title: "Discard the recording?", okLabel: "Discard" }).then(
            async (yes) => {
              if (!yes) return;
              await discardUnsaved(invoke, recoveryStore);
              toast.success("The recording was discarded.");
            },
          ),
      },
    });
  };

  const label = counts ? actionLabel(mode, counts) : actionLabel(mode, { matched: 0, sessions: 0, lines: 0, held: 0, voicePrints: 0, otherRecords: 0 });
  const question = counts ? confirmation(mode, trimmed, counts) : null;
  const pills = [
    ...voices.map((v) => ({ value: v.id, label: `${v.name} · ${v.sessions}` })),
    { value: OTHER, label: voices.length ? "Someone else" : "A name" },
  ];
  return (
    <>
      <LeadParagraph text="Pick who asked, then how far to go. Nothing here can be undone." />
      <SettingsSection>
        <ChoiceChipsRow title="Who asked" options={pills} value={chosen ?? undefined} onValueChange={choose} disabled={working} />
        {chosen === OTHER && (
          <SettingsRow
            title="Their name"
            control={
              <input
                value={name}
                placeholder="Their name"
                aria-label="Their name"
                disabled={working}
                onChange={(e) => {
                  setDone(null);
                  setName(e.target.value);
                }}
              />
            }
          />
        )}
      </SettingsSection>
      <p className="settings-status-line" role="status" aria-live="polite">
        {statusLine(name, shown)}
      </p>
      <SettingsSection title="How far to go">
        <RadioList
          label="How far to go"
          value={mode}
          disabled={working}
          onValueChange={(v) => {
            setDone(null);
            setMode(v as EraseMode);
          }}
          options={[
            { value: "replace", label: "Replace the name", description: `Their lines stay, attributed to ${NEUTRAL}. The meetings still read.` },
            { value: "removeLines", label: "Remove their lines", description: "Everything they said leaves the transcripts and the outcomes are rewritten." },
            { value: "deleteSessions", label: "Remove whole meetings", description: deleteModeDescription(counts?.matched ?? 0) },
          ]}
        />
      </SettingsSection>
      {counts && counts.matched > 0 && <Footnote text={holdFootnote(counts)} />}
      {busy && <Footnote text={IN_PROGRESS_NOTE} />}
      {working ? (
        <MeterRow title="Working" value={`${progress.done} of ${progress.total}`} fraction={progress.total > 0 ? progress.done / progress.total : 0} />
      ) : done ? (
        <SettingsRow title="Done" description={receiptSentence(done)} control={<span className="settings-done-mark">Receipt saved</span>} />
      ) : (
        <button type="button" className="kit-row-button is-destructive settings-action" disabled={busy || !actionEnabled(counts)} onClick={() => setAsking(true)}>
          {label}
        </button>
      )}
      <p className="settings-centred">A receipt of the request is kept, without the name, so you can show what was done and when.</p>
      {receipts.length > 0 && (
        <SettingsSection title="Receipts" description="What was done and when. A receipt keeps counts and dates, never the name that was searched.">
          {receipts.map((r) => (
            <SettingsRow
              key={r.id}
              title={RECEIPT_TITLES[r.mode] ?? r.mode}
              description={
                <>
                  {receiptSentence(r)}
                  {r.skippedHeld?.length > 0 && (
                    <>
                      <br />
                      {`On hold: ${r.skippedHeld.map((s) => s.title).join(", ")}`}
                    </>
                  )}
                </>
              }
              control={<span className="settings-row-value">{receiptTime(r.appliedAt)}</span>}
            />
          ))}
        </SettingsSection>
      )}
      <AlertConfirm
        open={asking && question !== null}
        heading={question?.heading ?? ""}
        body={question?.body ?? ""}
        confirmLabel={label}
        onKeep={() => setAsking(false)}
        onConfirm={() => void apply()}
      />
    </>
  );
}
