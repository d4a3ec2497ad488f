// Steps 2 to 6 of setup: the speech model and, unless the user leaves it out, the language model
// download in the back end while this step shows how far they are. The application may open as
// soon as the speech model is in place; the language model then keeps downloading.
import * as ProgressBar from "@radix-ui/react-progress";
import * as Switch from "@radix-ui/react-switch";
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { toastId } from "../downloads/DownloadNotices";
import { classifyDownloadError } from "../downloads/downloadErrors";
import { errorText } from "../lib/errorText";
import { invoke } from "../lib/ipc";
import { deviceNoun } from "../shell/device";
import { PickerSheet } from "../shell/PickerSheet";
import {
  LANGUAGE_MODELS,
  SPEECH_MODELS,
  installBar,
  languageModelInfo,
  overallPercent,
  overallState,
  parseSpeechOption,
  partState,
  sizeText,
  speechModelInfo,
  speechOptionValue,
  type OverallState,
  type PartState,
  type WeightedPart,
} from "./catalogue";
import { useOnboarding } from "./OnboardingProvider";
import { SETUP_STEPS } from "./WelcomeFlow";

export const installTitle = (state: OverallState, device = deviceNoun()) =>
  state === "failed"
    ? "The download stopped."
    : state === "ready"
      ? "Ready. Everything runs here."
      : state === "speech-ready"
        ? "Ready to record."
        : `Getting the model onto your ${device}.`;

export function installBody(state: OverallState, language: PartState, device = deviceNoun()): string {
  const skipped = language === "skipped";
  switch (state) {
    case "idle":
      return `One download. After this, every meeting is transcribed on this ${device}, offline, for free.`;
    case "downloading":
      return "Brisel opens the moment the speech model is in place." + (skipped ? "" : " The language model keeps downloading in the background.");
    case "speech-ready":
      if (language === "failed")
        return "The speech model is in place, so you can open Brisel now. The language model did not finish; try it again below or set it up later in Settings.";
      // A speech model found in place: nothing has started the language model yet; opening does.
      if (language === "idle") return "The speech model is in place, so you can open Brisel now. The language model downloads in the background once you do.";
      return "The speech model is in place, so you can open Brisel now. The language model keeps downloading in the background.";
    case "failed":
      return "The speech model did not finish downloading. Check the connection and try again.";
    case "ready":
      return skipped
        ? `The speech model lives on this ${device} now. Turn the network off for good if you like; transcription does not need it.`
        : `Both models live on this ${device} now. Turn the network off for good if you like; transcription and outcomes do not need it.`;
  }
}

const STATE_WORDS: Record<OverallState, string> = {
  idle: "Not started",
  downloading: "Downloading",
  "speech-ready": "Speech model ready",
  failed: "Stopped",
  ready: "On this device",
};

function rowText(state: PartState, percent: number): string {
  switch (state) {
    case "ready":
      return "Installed";
    case "failed":
      return "Failed";
    case "skipped":
      return "Set up later";
    case "downloading":
      return `${Math.round(Math.max(0, Math.min(100, percent)))}%`;
    default:
      return "Waiting";
  }
}

const note = (recommended: boolean, description: string, size: string) =>
  [recommended ? `Recommended for this ${deviceNoun()}.` : "", description, size].filter(Boolean).join(" ");

export function InstallStep() {
  const o = useOnboarding();
  const [started, setStarted] = useState(false);
  const [opening, setOpening] = useState(false);
  const [picking, setPicking] = useState<"speech" | "language" | null>(null);

  // On entry, the recommendations stand in for choices not made yet.
  const entered = useRef(false);
  useEffect(() => {
    if (!o.loaded || entered.current) return;
    entered.current = true;
    if (!o.selectedTranscriptProvider && o.recommendedTranscriptProvider) o.setSelectedTranscriptProvider(o.recommendedTranscriptProvider, o.recommendedTranscriptModel);
    if (!o.selectedSummaryModel && !o.summaryModelSkipped && o.recommendedSummaryModel) o.setSelectedSummaryModel(o.recommendedSummaryModel);
  }, [o]);

  const downloading = o.isBackgroundDownloading || started;
  // Likewise the failed download's notice: the model is in place.
  useEffect(() => {
    if (o.transcriptEngineDownloaded) for (const m of SPEECH_MODELS) toast.dismiss(toastId(m.model));
  }, [o.transcriptEngineDownloaded]);
  const speech = partState({ installed: o.transcriptEngineDownloaded, error: o.transcriptEngineError, downloading });
  const language = partState({ skipped: o.summaryModelSkipped, installed: o.summaryModelDownloaded, error: o.summaryModelError, downloading });
  const state = overallState(speech, language, downloading);
  const speechInfo = speechModelInfo(o.selectedTranscriptProvider, o.selectedTranscriptModel);
  const languageInfo = languageModelInfo(o.selectedSummaryModel);
  const parts: [WeightedPart, WeightedPart] = [
    { state: speech, percent: o.transcriptEngineProgress, reportedMb: o.transcriptEngineProgressInfo.totalMb, catalogueMb: o.selectedTranscriptModel ? speechInfo.sizeMb : 0 },
    { state: language, percent: o.summaryModelProgress, reportedMb: o.summaryModelProgressInfo.totalMb, catalogueMb: languageInfo.sizeMb },
  ];
  const percent = overallPercent(state, parts);
  const bar = installBar(state, parts, downloading);
  // Only a part that is failed now speaks, and only until the speech model is in place: one found
  // there after its download failed (offline, say) leaves that download's error behind, and the
  // language model's own failure is then the body's and its row's to tell.
  const error = speech === "failed" ? o.transcriptEngineError : speech !== "ready" && language === "failed" ? o.summaryModelError : null;
  const canStart = !!o.selectedTranscriptProvider && !!o.selectedTranscriptModel && (o.summaryModelSkipped || !!o.selectedSummaryModel);

  const start = async () => {
    try {
      setStarted(true);
      await o.startBackgroundDownloads({
        provider: o.selectedTranscriptProvider,
        model: o.selectedTranscriptModel,
        includeTranscript: true,
        includeSummary: !o.summaryModelSkipped,
        summaryModel: o.selectedSummaryModel,
      });
    } catch (e) {
      setStarted(false);
      toast.error("Could not start the download", { description: errorText(e) });
    }
  };
  const retrySpeech = () => void o.retryTranscriptEngineDownload().catch((e) => toast.error("Could not start the download", { description: errorText(e) }));
  const retryLanguage = () => {
    o.setSummaryModelError(null);
    void invoke("builtin_ai_download_model", { modelName: o.selectedSummaryModel }).catch((e) => o.setSummaryModelError(classifyDownloadError(errorText(e))));
  };
  const open = async () => {
    setOpening(true);
    try {
      await o.completeOnboarding();
      window.location.reload();
    } catch (e) {
      console.error("[Onboarding] Failed to complete:", e);
      toast.error("Could not finish setup", { description: "Please try again." });
      setOpening(false);
    }
  };

  let main;
  if (state === "idle")
    main = (
      <button type="button" className="primary" data-action="download" disabled={!canStart} onClick={() => void start()}>
        Download and continue
      </button>
    );
  else if (state === "downloading")
    main = (
      <button type="button" className="primary" disabled>
        Downloading · {Math.round(percent)}%
      </button>
    );
  else if (state === "failed")
    main = (
      <button type="button" className="primary" onClick={retrySpeech}>
        Try again
      </button>
    );
  else
    main = (
      <button type="button" className="primary" data-action="open-brisel" disabled={opening} onClick={() => void open()}>
        {opening ? "Opening…" : "Open Brisel"}
      </button>
    );

  const row = (label: string, part: PartState, rowPercent: number, pick: "speech" | "language", retry?: () => void) => (
    <li className="install-row" data-part={pick} data-state={part}>
      <span className="status-dot" data-state={part} aria-hidden="true" />
      <span className="install-row-label">{label}</span>
      <span className="install-row-status">{rowText(part, rowPercent)}</span>
      {state === "idle" && (
        <button type="button" className="link" onClick={() => setPicking(pick)}>
          Change
        </button>
      )}
      {retry && part === "failed" && (
        <button type="button" className="link" onClick={retry}>
          Try again
        </button>
      )}
    </li>
  );

  return (
    <section className="setup-install" data-state={state}>
      <header className="setup-progress">
        <span>
          Step {SETUP_STEPS} of {SETUP_STEPS}
        </span>
      </header>
      <h1 className="setup-title">{installTitle(state)}</h1>
      <p className="setup-body serif">{installBody(state, language)}</p>
      <ProgressBar.Root className="progress" value={bar.percent} aria-label={bar.label}>
        <ProgressBar.Indicator className="progress-fill" style={{ width: `${bar.percent}%` }} />
      </ProgressBar.Root>
      <p className="install-line">
        <span className="install-state">{STATE_WORDS[state]}</span> <span className="install-size mono">{bar.sizeLine}</span>
      </p>
      <ul className="install-rows">
        {row("Transcriber", speech, o.transcriptEngineProgress, "speech")}
        {row("Writer", language, o.summaryModelProgress, "language", retryLanguage)}
      </ul>
      <label className="switch-row">
        <span>
          <span>Write outcomes on this {deviceNoun()}</span>
          <span className="switch-description">
            {o.summaryModelSkipped
              ? "Off: only the transcript is written. You can set up a language model later in Settings."
              : "Downloads a small language model that writes the summary, decisions and actions."}
          </span>
        </span>
        <Switch.Root
          className="switch"
          checked={!o.summaryModelSkipped}
          // Until a download starts: a speech model found in place leaves the language model still to choose.
          disabled={downloading}
          onCheckedChange={(on) => {
            o.setSummaryModelSkipped(!on);
            o.setSelectedSummaryModel(on ? o.recommendedSummaryModel : "");
          }}
        >
          <Switch.Thumb className="switch-thumb" />
        </Switch.Root>
      </label>
      {error && (
        <p className="alert" role="alert">
          {error}
        </p>
      )}
      {/* Recordings can wait only for a download that runs; after a failure there is nothing to wait for. */}
      {state !== "failed" && (speech === "downloading" || language === "downloading") && (
        <p className="setup-footnote">You can record meanwhile. They queue and get written up when the model lands.</p>
      )}
      <div className="setup-actions">{main}</div>
      {picking === "speech" && (
        <PickerSheet
          open
          title="Speech model"
          description="Turns speech into text on this device. You can change it later in Settings."
          selected={[speechOptionValue(o.selectedTranscriptProvider, o.selectedTranscriptModel)]}
          options={SPEECH_MODELS.map((m) => ({
            value: speechOptionValue(m.provider, m.model),
            label: m.name,
            note: note(m.provider === o.recommendedTranscriptProvider && m.model === o.recommendedTranscriptModel, m.description, sizeText(m.sizeMb)),
          }))}
          onChange={([v]) => {
            const choice = parseSpeechOption(v);
            if (choice) o.setSelectedTranscriptProvider(choice.provider, choice.model);
          }}
          onClose={() => setPicking(null)}
        />
      )}
      {picking === "language" && (
        <PickerSheet
          open
          title="Language model"
          description="Writes the summary, decisions and actions on this device. You can change it later in Settings."
          selected={[o.selectedSummaryModel]}
          options={LANGUAGE_MODELS.map((m) => ({ value: m.model, label: m.name, note: note(m.model === o.recommendedSummaryModel, m.description, sizeText(m.sizeMb)) }))}
          onChange={([v]) => {
            o.setSelectedSummaryModel(v);
            o.setSummaryModelSkipped(false);
          }}
          onClose={() => setPicking(null)}
        />
      )}
    </section>
  );
}
