// The setup's progress as the back end stores it, and reading it back.
import { DEFAULT_SPEECH_MODEL, isSpeechProvider, type SpeechProvider } from "./catalogue";

export interface OnboardingStatus {
  version?: string;
  completed?: boolean;
  current_step?: number;
  model_status?: {
    parakeet?: string;
    summary?: string;
    selected_summary_model?: string;
    selected_transcript_provider?: string;
    selected_transcript_model?: string;
  };
  last_updated?: string;
}

export interface SavedFields {
  currentStep: number;
  transcriptEngineDownloaded: boolean;
  summaryModelDownloaded: boolean;
  summaryModelSkipped: boolean;
  selectedSummaryModel: string;
  selectedTranscriptProvider: string;
  selectedTranscriptModel: string;
}

export const FIRST_STEP = 1;
export const LAST_STEP = 6;
/** Where a stored step beyond the last resumes: the install step. */
export const RESUME_STEP = 5;

export const clampStep = (step: number) => Math.max(FIRST_STEP, Math.min(LAST_STEP, Math.trunc(step) || FIRST_STEP));

/** A stored step read back: beyond the last it resumes at the install step. */
export const storedStep = (step: unknown) => (typeof step === "number" && step > LAST_STEP ? RESUME_STEP : clampStep(Number(step)));

/** The record saved for `fields`; empty selections are left out. */
export function statusRecord(fields: SavedFields, now: Date): OnboardingStatus {
  const optional = (key: string, value: string) => (value ? { [key]: value } : {});
  return {
    version: "1.0",
    completed: false,
    current_step: fields.currentStep,
    model_status: {
      parakeet: fields.transcriptEngineDownloaded ? "downloaded" : "not_downloaded",
      summary: fields.summaryModelSkipped ? "skipped" : fields.summaryModelDownloaded ? "downloaded" : "not_downloaded",
      ...optional("selected_summary_model", fields.selectedSummaryModel),
      ...optional("selected_transcript_provider", fields.selectedTranscriptProvider),
      ...optional("selected_transcript_model", fields.selectedTranscriptModel),
    },
    last_updated: now.toISOString(),
  };
}

/** The speech engine the back end recommends: Whisper only when it says so. */
export function recommendedEngine(answer: unknown): { provider: SpeechProvider; model: string } {
  const a = (answer && typeof answer === "object" ? answer : {}) as { provider?: unknown; model?: unknown };
  const provider: SpeechProvider = a.provider === "localWhisper" ? "localWhisper" : "parakeet";
  const model = typeof a.model === "string" && a.model ? a.model : DEFAULT_SPEECH_MODEL[provider];
  return { provider, model };
}

/** Whether any model in a Parakeet model list is downloading now. */
export function anyDownloading(models: unknown): boolean {
  if (!Array.isArray(models)) return false;
  return models.some((m) => {
    const status = (m as { status?: unknown })?.status;
    return status === "Downloading" || (!!status && typeof status === "object" && "Downloading" in status);
  });
}

export const providerOr = (p: unknown, fallback: SpeechProvider): SpeechProvider => (isSpeechProvider(p) ? p : fallback);
