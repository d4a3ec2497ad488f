// "Bring a recording": the file, a title, a date, a tag and, for recordings, the model and
// language; then the import starts and the dialog closes.
import { useEffect, useRef, useState } from "react";
import { useProcessesInCloud } from "../cloud/useProcessesInCloud";
import { useConfig } from "../config/ConfigProvider";
import { invoke } from "../lib/ipc";
import { AdaptiveSheet } from "../shell/AdaptiveSheet";
import { deviceNoun } from "../shell/device";
import { useImportDialogState } from "./ImportDialogProvider";
import { IMPORT_LANGUAGES, fileLine, importRequest, isTranscriptFormat, suggestedTitle, todayText, type FileInfo } from "./importFormats";
import { useImportJob } from "./ImportJobProvider";

interface ModelEntry {
  value: string;
  label: string;
}

interface ListedModel {
  name?: string;
  size_mb?: number;
  status?: unknown;
}

async function installed(cmd: string, provider: string, icon: string, engine: string): Promise<ModelEntry[]> {
  try {
    const models = await invoke<ListedModel[]>(cmd);
    return (Array.isArray(models) ? models : [])
      .filter((m) => m.status === "Available" && m.name)
      .map((m) => ({ value: `${provider}:${m.name}`, label: `${icon} ${engine}: ${m.name} (${Math.round(m.size_mb ?? 0)} MB)` }));
  } catch (e) {
    console.error(`[Import] ${cmd} failed:`, e);
    return [];
  }
}

const tagName = (t: unknown) => (typeof t === "string" ? t : ((t as { name?: string })?.name ?? ""));

export function ImportDialog() {
  const { open, preselected, close, markStarted } = useImportDialogState();
  const cloudProcessing = useProcessesInCloud();
  const job = useImportJob();
  const { transcriptModelConfig, selectedLanguage } = useConfig();
  const [title, setTitle] = useState("");
  const [date, setDate] = useState(todayText());
  const [tag, setTag] = useState<string | null>(null);
  const [tags, setTags] = useState<string[]>([]);
  const [language, setLanguage] = useState("auto");
  const [advanced, setAdvanced] = useState(false);
  const [models, setModels] = useState<ModelEntry[] | null>(null);
  const [modelChoice, setModelChoice] = useState("");
  const pickerOpenedHere = useRef(false);

  // Opening: a fresh form, the tags and installed models, and the file (or the picker).
  useEffect(() => {
    if (!open) return;
    job.clearDone();
    if (job.isProcessing) return;
    job.reset();
    setTitle("");
    setDate(todayText());
    setTag(null);
    setLanguage(selectedLanguage || "auto");
    setAdvanced(false);
    setModelChoice("");
    setModels(null);
    void invoke<unknown[]>("api_list_tags").then((list) => setTags((Array.isArray(list) ? list : []).map(tagName).filter(Boolean)), () => {});
    void Promise.all([
      installed("whisper_get_available_models", "localWhisper", "🏠", "Whisper"),
      installed("parakeet_get_available_models", "parakeet", "⚡", "Parakeet"),
    ]).then(([whisper, parakeet]) => setModels([...whisper, ...parakeet]));
    if (preselected) {
      pickerOpenedHere.current = false;
      void job.validateFile(preselected).then((info) => info && setTitle(suggestedTitle(info.filename || info.path)));
    } else {
      pickerOpenedHere.current = true;
      void job.selectFile().then((info) => {
        if (info) setTitle(suggestedTitle(info.filename || info.path));
        else if (info === null && pickerOpenedHere.current) close();
        pickerOpenedHere.current = false;
      });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, preselected]);

  // Unless the user chose, the configured engine's model, else the first installed one.
  const configured = models?.find((m) => m.value === `${transcriptModelConfig.provider}:${transcriptModelConfig.model}`);
  const effectiveChoice = modelChoice || configured?.value || models?.[0]?.value || "";
  const parakeetChosen = effectiveChoice.startsWith("parakeet:");
  const file: FileInfo | null = job.fileInfo;

  const pickAnother = () => {
    void job.selectFile().then((info) => info && setTitle(suggestedTitle(info.filename || info.path)));
  };

  const submit = () => {
    if (!file) return;
    const request = importRequest(file, { title, date, tag, language, modelChoice: effectiveChoice }, transcriptModelConfig);
    markStarted();
    close();
    void job.begin(request);
  };

  let body;
  if (job.isProcessing) {
    body = (
      <div className="import-busy">
        <h2>One at a time.</h2>
        <p>An import is still running. Its progress is at the top of Home.</p>
        <button type="button" className="secondary" onClick={close}>
          Close
        </button>
      </div>
    );
  } else if (file) {
    const transcript = isTranscriptFormat(file.format);
    body = (
      <form
        className="import-form"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <p className="eyebrow">Files</p>
        <p className="import-file-name">{file.filename}</p>
        <p className="import-file-line mono">{fileLine(file)}</p>
        <input className="field" aria-label="Title" placeholder="What was this meeting?" value={title} onChange={(e) => setTitle(e.target.value)} />
        <label className="field-row">
          <span>Date</span>
          <input type="date" className="field" max={todayText()} value={date} onChange={(e) => setDate(e.target.value || todayText())} />
        </label>
        {tags.length > 0 && (
          <div className="tag-chips" role="group" aria-label="Tag">
            {tags.map((t) => {
              const on = tag !== null && tag.toLowerCase() === t.toLowerCase();
              return (
                <button key={t} type="button" className="chip" aria-pressed={on} onClick={() => setTag(on ? null : t)}>
                  {t}
                </button>
              );
            })}
          </div>
        )}
        {!transcript && (
          <details open={advanced} onToggle={(e) => setAdvanced((e.target as HTMLDetailsElement).open)}>
            <summary>Advanced options</summary>
            <label className="field-row">
              <span>Model</span>
              <select className="field" value={effectiveChoice} onChange={(e) => setModelChoice(e.target.value)} disabled={models === null}>
                <option value="" disabled>
                  {models === null ? "Loading models..." : "Select model"}
                </option>
                {(models ?? []).map((m) => (
                  <option key={m.value} value={m.value}>
                    {m.label}
                  </option>
                ))}
              </select>
            </label>
            {parakeetChosen ? (
              <p className="field-note">Parakeet always detects the language automatically.</p>
            ) : (
              <label className="field-row">
                <span>Language</span>
                <select className="field" value={language} onChange={(e) => setLanguage(e.target.value)}>
                  <option value="" disabled>
                    Select language
                  </option>
                  {IMPORT_LANGUAGES.map(([code, name]) => (
                    <option key={code} value={code}>
                      {name}
                    </option>
                  ))}
                </select>
              </label>
            )}
          </details>
        )}
        <div className="sheet-actions">
          <button type="button" className="secondary" onClick={pickAnother}>
            Pick another
          </button>
          <button type="submit" className="primary" data-action="import-submit">
            {transcript ? "Import transcript" : "Write it up"}
          </button>
        </div>
      </form>
    );
  } else {
    body = (
      <div className="import-empty">
        {/* The sheet's own title names it: "Bring a recording". */}
        <p>
          {cloudProcessing
            ? "It is sent to Brisel Cloud to be written up, and deleted from there once it is transcribed."
            : `It is read here on this ${deviceNoun()} and never uploaded.`}
        </p>
        {job.error && (
          <p className="alert" role="alert">
            {job.error}
          </p>
        )}
        <button type="button" className="import-row" disabled={job.status === "validating"} onClick={pickAnother}>
          <span>Files</span>
          <span>Audio, video or a transcript</span>
        </button>
        {/* Here no other program can hand Brisel a file; a drop from the file manager can. */}
        <p className="footnote">Or drop an audio or video file anywhere on this window.</p>
      </div>
    );
  }

  return (
    <AdaptiveSheet title="Bring a recording" open={open} onClose={close} width={460}>
      {body}
    </AdaptiveSheet>
  );
}
