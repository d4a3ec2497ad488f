import { useEffect, useMemo, useState } from "react";
import { invoke } from "../lib/ipc";
import { languageName, specificLanguagesByName } from "./languageList";

interface Preferences {
  default_language: string;
  quick_select_languages: string[];
}

/** The language new recordings start with, and the quick-select list of the language pickers. */
export function TranscriptionLanguageSection() {
  const [prefs, setPrefs] = useState<Preferences | null>(null);
  const [adding, setAdding] = useState("");
  const languages = useMemo(specificLanguagesByName, []);

  useEffect(() => {
    let gone = false;
    invoke<Partial<Preferences> | null>("get_transcript_language_preferences").then(
      (p) => {
        if (gone) return;
        if (typeof p?.default_language !== "string") {
          console.error("[ModelSetupDialog] unexpected language preferences:", p);
          return;
        }
        const quick = Array.isArray(p.quick_select_languages) ? p.quick_select_languages.filter((c): c is string => typeof c === "string") : [];
        setPrefs({ default_language: p.default_language, quick_select_languages: quick });
      },
      (e) => console.error("[ModelSetupDialog] get_transcript_language_preferences failed:", e),
    );
    return () => {
      gone = true;
    };
  }, []);

  if (!prefs) return null;

  // Shown at once, then stored; a refused store puts the earlier values back.
  const change = (next: Preferences, store: () => Promise<unknown>) => {
    const before = prefs;
    setPrefs(next);
    store().catch((e) => {
      console.error("[ModelSetupDialog] storing the language preferences failed:", e);
      setPrefs(before);
    });
  };
  const setDefault = (language: string) =>
    change({ ...prefs, default_language: language }, () => invoke("set_transcript_default_language", { language }));
  const setQuick = (list: string[]) =>
    change({ ...prefs, quick_select_languages: list }, () => invoke("set_transcript_quick_select_languages", { languages: list }));

  const addable = languages.filter((l) => l.code !== prefs.default_language && !prefs.quick_select_languages.includes(l.code));

  return (
    <section className="dialog-section">
      <h3>Transcription language</h3>
      <p className="dialog-description">
        The language new meeting recordings start with, plus any quick-select languages offered from the language picker next to the record button and
        when retranscribing a meeting. Auto-detect is always available there regardless of this list.
      </p>
      <label className="dialog-row">
        <span>Default language</span>
        <select value={prefs.default_language} onChange={(e) => setDefault(e.target.value)}>
          {!languages.some((l) => l.code === prefs.default_language) && <option value={prefs.default_language}>{languageName(prefs.default_language)}</option>}
          {languages.map((l) => (
            <option key={l.code} value={l.code}>
              {l.name}
            </option>
          ))}
        </select>
      </label>
      <div className="dialog-row">
        <span>Quick-select languages</span>
        <div className="chips">
          {prefs.quick_select_languages.length === 0 ? (
            <span className="muted">None added yet</span>
          ) : (
            prefs.quick_select_languages.map((code) => (
              <span key={code} className="chip">
                {languageName(code)}
                <button
                  type="button"
                  aria-label={`Remove ${languageName(code)}`}
                  onClick={() => setQuick(prefs.quick_select_languages.filter((c) => c !== code))}
                >
                  ×
                </button>
              </span>
            ))
          )}
        </div>
        <div className="adder">
          <select aria-label="Add a language" value={adding} disabled={addable.length === 0} onChange={(e) => setAdding(e.target.value)}>
            <option value="">Add a language…</option>
            {addable.map((l) => (
              <option key={l.code} value={l.code}>
                {l.name}
              </option>
            ))}
          </select>
          <button
            type="button"
            disabled={!adding}
            onClick={() => {
              setQuick([...prefs.quick_select_languages, adding]);
              setAdding("");
            }}
          >
            Add
          </button>
        </div>
      </div>
    </section>
  );
}
