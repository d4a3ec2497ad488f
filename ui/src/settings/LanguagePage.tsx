// The Language page: the spoken language, the language outcomes are written in, the vocabulary,
// the learning switch and the voices over all meetings.
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { useConfig } from "../config/ConfigProvider";
import { OUTCOME_LANGUAGES, normalizeOutcomeLanguage, outcomeLanguageLabel } from "../config/outcomeLanguages";
import { describeError } from "../lib/errorText";
import { invoke } from "../lib/ipc";
import { PINNED_DEFAULT_KEY } from "../recording/transcript/summaryLanguageStore";
import { PickerSheet } from "../shell/PickerSheet";
import { VoicesCard } from "../speakers/VoicesCard";
import { readAppPreferences, writeAppPreference } from "./appPreferences";
import { Footnote, LeadParagraph, RadioList, RowButton, SettingsRow, SettingsSection, TitledSheet, ToggleRow, type RadioOption } from "./kit";
import { canSave, isDuplicate, normalizeTerm, toEntries, withAdded, withRenamed, type VocabularyEntry } from "./vocabulary";

export const SPOKEN_OPTIONS: readonly RadioOption[] = [
  { value: "auto", label: "Auto-detect", description: "Follows whoever speaks." },
  { value: "da", label: "Dansk", description: "Everything is read as Danish." },
  { value: "en", label: "English", description: "Everything is read as English." },
  { value: "de", label: "Deutsch", description: "Everything is read as German." },
];

const SAME = "same";
const OTHER = "other";
const SHORT_LIST = ["da", "en", "de"];

/** The pinned outcome language from local storage, normalised; null when none is pinned. */
export function readPinnedLanguage(): string | null {
  try {
    return normalizeOutcomeLanguage(window.localStorage.getItem(PINNED_DEFAULT_KEY));
  } catch {
    return null;
  }
}

function storePinnedLanguage(code: string | null) {
  try {
    if (code) window.localStorage.setItem(PINNED_DEFAULT_KEY, code);
    else window.localStorage.removeItem(PINNED_DEFAULT_KEY);
  } catch (e) {
    console.error("[settings] Failed to store the outcome language:", e);
  }
}

/** The outcome-language choices: a fifth option names a pinned language outside the short list. */
export function outcomeOptions(pinned: string | null): RadioOption[] {
  const fifth: RadioOption =
    pinned && !SHORT_LIST.includes(pinned) ? { value: OTHER, label: outcomeLanguageLabel(pinned) } : { value: OTHER, label: "Other…", description: "Pick from the full list." };
  return [
    { value: SAME, label: "Same as the meeting" },
    { value: "da", label: "Dansk" },
    { value: "en", label: "English" },
    { value: "de", label: "Deutsch" },
    fifth,
  ];
}

export function outcomeChoice(pinned: string | null): string {
  if (!pinned) return SAME;
  return SHORT_LIST.includes(pinned) ? pinned : OTHER;
}

function WordDialog({
  editing,
  open,
  entries,
  onClose,
  onSave,
  onRemove,
}: {
  editing: VocabularyEntry | null;
  open: boolean;
  entries: readonly VocabularyEntry[];
  onClose(): void;
  onSave(term: string): void;
  onRemove(): void;
}) {
  const [text, setText] = useState("");
  useEffect(() => {
    if (open) setText(editing?.term ?? "");
  }, [open, editing]);
  const saveable = canSave(text, entries, editing);
  const save = () => saveable && onSave(normalizeTerm(text));
  return (
    <TitledSheet
      open={open}
      onOpenChange={(o) => !o && onClose()}
      title={editing ? "Change word" : "Add a word"}
      description={isDuplicate(text, entries, editing) ? "That word is already in the list." : undefined}
    >
      <label className="settings-sheet-field">
        <span>Word</span>
        <input
          autoFocus
          value={text}
          placeholder="e.g. Bergman & Co"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              save();
            }
          }}
        />
      </label>
      <div className="settings-sheet-buttons">
        {editing && <RowButton label="Remove" variant="destructive" onClick={onRemove} />}
        <RowButton label="Cancel" onClick={onClose} />
        <RowButton label="Save" onClick={save} disabled={!saveable} />
      </div>
    </TitledSheet>
  );
}

export function LanguagePage() {
  const { selectedLanguage, setSelectedLanguage } = useConfig();
  const [pinned, setPinned] = useState<string | null>(readPinnedLanguage);
  const [picking, setPicking] = useState(false);
  const [entries, setEntries] = useState<VocabularyEntry[]>([]);
  const [wordsFailed, setWordsFailed] = useState(false);
  const [learning, setLearning] = useState<boolean | null>(null);
  const [learningFailed, setLearningFailed] = useState(false);
  const [dialog, setDialog] = useState<{ editing: VocabularyEntry | null } | null>(null);

  useEffect(() => {
    let live = true;
    // The spoken language chosen here is the one in force: a different back-end default goes.
    invoke<{ default_language?: string } | null>("get_transcript_language_preferences")
      .then((prefs) => {
        if (prefs?.default_language !== "auto") return invoke("set_transcript_default_language", { language: "auto" });
      })
      .catch((e) => console.error("[settings] Failed to reset the default transcription language:", e));
    invoke<unknown>("list_dictionary_terms").then(
      (answer) => live && setEntries(toEntries(answer)),
      (e) => {
        console.error("[settings] Failed to read the vocabulary:", e);
        if (live) setWordsFailed(true);
      },
    );
    readAppPreferences().then(
      (p) => live && setLearning(p.auto_add_to_dictionary !== false),
      () => live && setLearningFailed(true),
    );
    const onStorage = (e: StorageEvent) => {
      if (e.key === PINNED_DEFAULT_KEY || e.key === null) setPinned(readPinnedLanguage());
    };
    window.addEventListener("storage", onStorage);
    return () => {
      live = false;
      window.removeEventListener("storage", onStorage);
    };
  }, []);

  const pin = (code: string | null) => {
    const normalized = normalizeOutcomeLanguage(code);
    storePinnedLanguage(normalized);
    setPinned(normalized);
  };

  const chooseOutcome = (value: string) => {
    if (value === SAME) pin(null);
    else if (value === OTHER) setPicking(true);
    else pin(value);
  };

  const saveWord = async (term: string) => {
    const editing = dialog?.editing ?? null;
    setDialog(null);
    try {
      if (editing) {
        await invoke("update_dictionary_term", { id: editing.id, newTerm: term });
        setEntries((list) => withRenamed(list, editing.id, term));
      } else {
        const [added] = toEntries([await invoke<unknown>("api_create_dictionary_term", { term })]);
        if (added) setEntries((list) => withAdded(list, added));
      }
    } catch (e) {
      toast.error("The word could not be saved", { description: describeError(e) });
    }
  };

  const removeWord = async () => {
    const editing = dialog?.editing;
    setDialog(null);
    if (!editing) return;
    try {
      await invoke("delete_dictionary_term", { id: editing.id });
      setEntries((list) => list.filter((e) => e.id !== editing.id));
    } catch (e) {
      toast.error("The word could not be removed", { description: describeError(e) });
    }
  };

  const changeLearning = async (value: boolean) => {
    const before = learning;
    setLearning(value);
    try {
      await writeAppPreference("auto_add_to_dictionary", value);
    } catch (e) {
      console.error("[settings] Failed to store the learning preference:", e);
      setLearning(before);
    }
  };

  const spoken = SPOKEN_OPTIONS.some((o) => o.value === selectedLanguage) ? selectedLanguage : undefined;
  return (
    <>
      <LeadParagraph text="Pick the language you speak in meetings and the one the outcome is written in." />
      <SettingsSection title="Spoken in">
        <RadioList label="Spoken in" options={SPOKEN_OPTIONS} value={spoken} onValueChange={setSelectedLanguage} />
      </SettingsSection>
      <Footnote text="Auto-detect can mistake a short line for another language. If you mostly speak one, pick it. You can still change it for one meeting from the recording screen." />
      <SettingsSection title="Outcome written in">
        <RadioList label="Outcome written in" options={outcomeOptions(pinned)} value={outcomeChoice(pinned)} onValueChange={chooseOutcome} />
      </SettingsSection>
      <PickerSheet
        title="Outcome written in"
        open={picking}
        onClose={() => setPicking(false)}
        options={OUTCOME_LANGUAGES.map((l) => ({ value: l.code, label: l.label }))}
        selected={pinned ? [pinned] : []}
        onChange={([code]) => {
          setPicking(false);
          if (code) pin(code);
        }}
      />
      <SettingsSection title="Words it should know">
        {wordsFailed ? (
          <SettingsRow description="The words could not be read. Leave Settings and open it again." />
        ) : (
          <div className="settings-chips" role="list">
            {entries.map((e) => (
              <button key={e.id} type="button" role="listitem" className="kit-chip" onClick={() => setDialog({ editing: e })}>
                {e.term}
              </button>
            ))}
            <button type="button" className="kit-chip is-dashed" onClick={() => setDialog({ editing: null })}>
              Add
            </button>
          </div>
        )}
      </SettingsSection>
      <Footnote text="Names and product words you fix in a transcript land here on their own." />
      <SettingsSection>
        <ToggleRow
          title="Learn the words I correct"
          description="When you correct a dictated word, remember it to improve future transcriptions."
          value={learning ?? true}
          disabled={learning === null || learningFailed}
          onCheckedChange={(v) => void changeLearning(v)}
        />
      </SettingsSection>
      <VoicesCard />
      <WordDialog
        open={dialog !== null}
        editing={dialog?.editing ?? null}
        entries={entries}
        onClose={() => setDialog(null)}
        onSave={(t) => void saveWord(t)}
        onRemove={() => void removeWord()}
      />
    </>
  );
}
