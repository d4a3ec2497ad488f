// The first-run setup's state, for the whole page: which step the user is on, which models they
// chose and whether those are installed, and the permissions they gave. It is mounted on every
// load because it also owns the first launch's database work. While setup runs, its progress is
// saved to the back end a second after the last change, so quitting never loses more than that;
// nothing is saved before the stored progress has been read, which would overwrite it.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { classifyDownloadError } from "../downloads/downloadErrors";
import { errorText } from "../lib/errorText";
import { shellFirstLaunch, type FirstLaunch } from "../lib/firstLaunch";
import { hasBridge, invoke, listen } from "../lib/ipc";
import { DEFAULT_SPEECH_MODEL, isSpeechProvider, SPEECH_MODELS, type SpeechProvider } from "./catalogue";
import {
  anyDownloading,
  clampStep,
  FIRST_STEP,
  LAST_STEP,
  recommendedEngine,
  statusRecord,
  storedStep,
  type OnboardingStatus,
} from "./onboardingStatus";

export type PermissionState = "not_determined" | "authorized" | "denied";
export type PermissionName = "microphone" | "systemAudio" | "screenRecording";

export interface ProgressInfo {
  percent: number;
  downloadedMb: number;
  totalMb: number;
  speedMbps: number;
}

export interface OnboardingState {
  currentStep: number;
  completed: boolean;
  transcriptEngineDownloaded: boolean;
  transcriptEngineProgress: number;
  transcriptEngineProgressInfo: ProgressInfo;
  recommendedTranscriptProvider: string;
  recommendedTranscriptModel: string;
  selectedTranscriptProvider: string;
  selectedTranscriptModel: string;
  summaryModelDownloaded: boolean;
  summaryModelProgress: number;
  summaryModelProgressInfo: ProgressInfo;
  selectedSummaryModel: string;
  recommendedSummaryModel: string;
  summaryModelSkipped: boolean;
  databaseExists: boolean;
  isBackgroundDownloading: boolean;
  permissions: Record<PermissionName, PermissionState>;
  permissionsSkipped: boolean;
  /** The last download error of the selected speech or language model, as a short text. */
  transcriptEngineError: string | null;
  summaryModelError: string | null;
  /** Whether the stored status has been read (nothing is saved before). */
  loaded: boolean;
}

export interface BackgroundDownloadRequest {
  provider: string;
  model: string;
  includeTranscript: boolean;
  includeSummary: boolean;
  summaryModel: string;
}

export interface OnboardingContextValue extends OnboardingState {
  firstLaunch: FirstLaunch | undefined;
  goToStep(step: number): void;
  goNext(): void;
  goPrevious(): void;
  setSelectedTranscriptProvider(provider: string, model?: string): void;
  setSelectedSummaryModel(model: string): void;
  setSummaryModelSkipped(skipped: boolean): void;
  setSummaryModelDownloaded(downloaded: boolean): void;
  setTranscriptEngineDownloaded(downloaded: boolean): void;
  setPermissionStatus(name: PermissionName, state: PermissionState): void;
  setPermissionsSkipped(skipped: boolean): void;
  setDatabaseExists(exists: boolean): void;
  setSummaryModelError(error: string | null): void;
  initializeDatabase(): Promise<void>;
  startBackgroundDownloads(request: BackgroundDownloadRequest): Promise<void>;
  retryTranscriptEngineDownload(): Promise<void>;
  completeOnboarding(): Promise<void>;
}

const NO_PROGRESS: ProgressInfo = { percent: 0, downloadedMb: 0, totalMb: 0, speedMbps: 0 };
export const SAVE_DELAY_MS = 1000;
export const CANCELLED_TEXT = "Download cancelled";

export const INITIAL_STATE: OnboardingState = {
  currentStep: FIRST_STEP,
  completed: false,
  transcriptEngineDownloaded: false,
  transcriptEngineProgress: 0,
  transcriptEngineProgressInfo: NO_PROGRESS,
  recommendedTranscriptProvider: "",
  recommendedTranscriptModel: "",
  selectedTranscriptProvider: "",
  selectedTranscriptModel: "",
  summaryModelDownloaded: false,
  summaryModelProgress: 0,
  summaryModelProgressInfo: NO_PROGRESS,
  selectedSummaryModel: "",
  recommendedSummaryModel: "",
  summaryModelSkipped: false,
  databaseExists: false,
  isBackgroundDownloading: false,
  permissions: { microphone: "not_determined", systemAudio: "not_determined", screenRecording: "not_determined" },
  permissionsSkipped: false,
  transcriptEngineError: null,
  summaryModelError: null,
  loaded: false,
};

const OnboardingContext = createContext<OnboardingContextValue | null>(null);

export function useOnboarding(): OnboardingContextValue {
  const value = useContext(OnboardingContext);
  if (!value) throw new Error("useOnboarding must be used within OnboardingProvider");
  return value;
}

const warn = (what: string) => (e: unknown) => {
  console.warn(`[OnboardingContext] ${what}:`, e);
  return undefined;
};

/** Whether the speech model is installed; any failure counts as not installed. */
export async function isSpeechModelInstalled(provider: SpeechProvider, model: string): Promise<boolean> {
  try {
    if (provider === "parakeet") {
      await invoke("parakeet_init");
      return (await invoke<boolean>("parakeet_has_available_models")) === true;
    }
    await invoke("whisper_init");
    const models = await invoke<{ name?: string; status?: unknown }[]>("whisper_get_available_models");
    return Array.isArray(models) && models.some((m) => m?.name === model && m.status === "Available");
  } catch {
    return false;
  }
}

export interface SpeechModelInPlace {
  provider: SpeechProvider;
  model: string;
  /** The size the engine lists for it, 0 when it lists none. */
  sizeMb: number;
}

/** The models of one engine that its own file rules find in place; none when it cannot be asked. */
async function listedInPlace(provider: SpeechProvider, init: string, list: string): Promise<SpeechModelInPlace[]> {
  try {
    await invoke(init);
    const models = await invoke<{ name?: unknown; status?: unknown; size_mb?: unknown }[]>(list);
    return (Array.isArray(models) ? models : [])
      .filter((m) => m?.status === "Available" && typeof m.name === "string" && m.name !== "")
      .map((m) => ({ provider, model: m.name as string, sizeMb: typeof m.size_mb === "number" && m.size_mb > 0 ? m.size_mb : 0 }));
  } catch {
    return [];
  }
}

/**
 * Every speech model already in place, of either engine the picker offers, as the engines judge
 * their files (a Whisper file must hold at least nine tenths of its listed size): the picker's
 * models first, in its order, then the engines' others.
 */
export async function speechModelsInPlace(): Promise<SpeechModelInPlace[]> {
  const [whisper, parakeet] = await Promise.all([
    listedInPlace("localWhisper", "whisper_init", "whisper_get_available_models"),
    listedInPlace("parakeet", "parakeet_init", "parakeet_get_available_models"),
  ]);
  const rank = (m: SpeechModelInPlace) => {
    const i = SPEECH_MODELS.findIndex((s) => s.provider === m.provider && s.model === m.model);
    return i === -1 ? SPEECH_MODELS.length : i;
  };
  return [...whisper, ...parakeet].sort((a, b) => rank(a) - rank(b));
}

/**
 * The choice once a model in place has been looked for: a setup without a connection could
 * download nothing, and a model there already (copied in by hand) is all recording needs. The
 * preferred model when it is in place, else the first one that is; nothing when none is.
 */
async function speechChoiceInPlace(preferred: { provider: string; model: string }): Promise<Partial<OnboardingState> | null> {
  const found = await speechModelsInPlace();
  const chosen = found.find((m) => m.provider === preferred.provider && m.model === preferred.model) ?? found[0];
  if (!chosen) return null;
  return {
    selectedTranscriptProvider: chosen.provider,
    selectedTranscriptModel: chosen.model,
    transcriptEngineDownloaded: true,
    transcriptEngineProgress: 100,
    transcriptEngineProgressInfo: { ...NO_PROGRESS, percent: 100, totalMb: chosen.sizeMb, downloadedMb: chosen.sizeMb },
    transcriptEngineError: null,
  };
}

async function isLanguageModelReady(model: string): Promise<boolean> {
  if (!model) return false;
  try {
    return (await invoke<boolean>("builtin_ai_is_model_ready", { modelName: model, refresh: true })) === true;
  } catch {
    return false;
  }
}

const progressOf = (p: { progress?: unknown; downloaded_mb?: unknown; total_mb?: unknown; speed_mbps?: unknown }): ProgressInfo => {
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return { percent: n(p.progress), downloadedMb: n(p.downloaded_mb), totalMb: n(p.total_mb), speedMbps: n(p.speed_mbps) };
};

export function OnboardingProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<OnboardingState>(INITIAL_STATE);
  const latest = useRef(state);
  latest.current = state;
  const patch = useCallback((change: Partial<OnboardingState> | ((s: OnboardingState) => Partial<OnboardingState>)) => {
    setState((s) => ({ ...s, ...(typeof change === "function" ? change(s) : change) }));
  }, []);
  const completing = useRef(false);
  const saveTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  // The database is created or adopted on the first launch, on every page load.
  const firstLaunch = useMemo<FirstLaunch | undefined>(() => (hasBridge() ? shellFirstLaunch() : undefined), []);
  useEffect(() => {
    if (!firstLaunch) return;
    const follow = (s: { state: string; error?: string }) => {
      if (s.state === "present" || s.state === "ready") patch({ databaseExists: true });
      if (s.state === "failed") console.error("[OnboardingContext] Database initialization failed:", s.error);
    };
    const stop = firstLaunch.watch(follow);
    void firstLaunch.start();
    return stop;
  }, [firstLaunch, patch]);

  useEffect(() => {
    let live = true;
    void loadStoredStatus().then((change) => live && patch({ ...change, loaded: true }));
    return () => {
      live = false;
    };
  }, [patch]);

  useSaveAfterChanges(state, completing, saveTimer);
  useDownloadEvents(latest, patch);

  const startBackgroundDownloads = useCallback(
    async (r: BackgroundDownloadRequest) => {
      const s = latest.current;
      const speech = r.includeTranscript && !s.transcriptEngineDownloaded && !!r.provider && !!r.model;
      const language = r.includeSummary && !s.summaryModelDownloaded && !!r.summaryModel;
      if (!speech && !language) {
        if (r.includeSummary && !s.summaryModelDownloaded && !r.summaryModel) console.warn("[OnboardingContext] No language model selected to download");
        return;
      }
      patch({ isBackgroundDownloading: true });
      if (speech) {
        const start =
          r.provider === "parakeet"
            ? invoke("parakeet_download_model", { modelName: r.model })
            : invoke("whisper_init").then(() => invoke("whisper_download_model", { modelName: r.model }));
        void start.catch((e) => console.error("[OnboardingContext] Speech model download failed:", e));
      }
      if (language) {
        void invoke("builtin_ai_download_model", { modelName: r.summaryModel }).catch((e) => {
          if (errorText(e).includes("Download already in progress")) return;
          console.error("[OnboardingContext] Language model download failed:", e);
        });
      }
    },
    [patch],
  );

  const retryTranscriptEngineDownload = useCallback(async () => {
    const s = latest.current;
    const provider: SpeechProvider = isSpeechProvider(s.selectedTranscriptProvider) ? s.selectedTranscriptProvider : "parakeet";
    const model = s.selectedTranscriptModel || DEFAULT_SPEECH_MODEL[provider];
    patch({ transcriptEngineError: null });
    // A model put in place since the download failed ends the wait without a download.
    const inPlace = await speechChoiceInPlace({ provider, model });
    if (inPlace) {
      patch({ ...inPlace, isBackgroundDownloading: false });
      return;
    }
    if (provider === "parakeet") await invoke("parakeet_retry_download", { modelName: model });
    else {
      await invoke("whisper_init");
      await invoke("whisper_download_model", { modelName: model });
    }
  }, [patch]);

  const completeOnboarding = useCallback(async () => {
    completing.current = true;
    clearTimeout(saveTimer.current);
    const s = latest.current;
    try {
      let model: string | null = null;
      if (!s.summaryModelSkipped) {
        model = s.selectedSummaryModel || (await invoke<string>("builtin_ai_get_recommended_model").catch(warn("Failed to read the recommended model"))) || "";
        if (model && !(await isLanguageModelReady(model))) {
          void invoke("builtin_ai_download_model", { modelName: model }).catch((e) => {
            if (!errorText(e).includes("Download already in progress")) console.error("[OnboardingContext] Language model download failed:", e);
          });
        }
        if (!model) model = null;
      }
      let provider = s.selectedTranscriptProvider;
      let transcriptModel = s.selectedTranscriptModel;
      if (!provider || !transcriptModel) {
        const answer = await invoke("api_get_recommended_transcript_engine").catch(warn("Failed to read the recommended engine"));
        const recommended = answer === undefined ? { provider: "parakeet" as const, model: DEFAULT_SPEECH_MODEL.parakeet } : recommendedEngine(answer);
        provider = recommended.provider;
        transcriptModel = recommended.model;
      }
      await invoke("complete_onboarding", { model, transcriptProvider: provider, transcriptModel });
      patch({ completed: true });
    } catch (e) {
      completing.current = false;
      console.error("[OnboardingContext] Failed to complete onboarding:", e);
      throw e;
    }
  }, [patch]);

  const value = useMemo<OnboardingContextValue>(
    () => ({
      ...state,
      firstLaunch,
      goToStep: (step) => patch({ currentStep: clampStep(step) }),
      goNext: () => patch((s) => ({ currentStep: Math.min(LAST_STEP, s.currentStep + 1) })),
      goPrevious: () => patch((s) => ({ currentStep: Math.max(FIRST_STEP, s.currentStep - 1) })),
      setSelectedTranscriptProvider: (provider, model) =>
        patch({ selectedTranscriptProvider: provider, selectedTranscriptModel: model || (isSpeechProvider(provider) ? DEFAULT_SPEECH_MODEL[provider] : "") }),
      setSelectedSummaryModel: (model) => patch({ selectedSummaryModel: model }),
      setSummaryModelSkipped: (skipped) => patch({ summaryModelSkipped: skipped }),
      setSummaryModelDownloaded: (downloaded) => patch({ summaryModelDownloaded: downloaded }),
      setTranscriptEngineDownloaded: (downloaded) => patch({ transcriptEngineDownloaded: downloaded }),
      setPermissionStatus: (name, permission) => patch((s) => ({ permissions: { ...s.permissions, [name]: permission } })),
      setPermissionsSkipped: (skipped) => patch({ permissionsSkipped: skipped }),
      setDatabaseExists: (exists) => patch({ databaseExists: exists }),
      setSummaryModelError: (error) => patch({ summaryModelError: error }),
      initializeDatabase: async () => {
        await firstLaunch?.run();
      },
      startBackgroundDownloads,
      retryTranscriptEngineDownload,
      completeOnboarding,
    }),
    [state, firstLaunch, patch, startBackgroundDownloads, retryTranscriptEngineDownload, completeOnboarding],
  );
  return <OnboardingContext.Provider value={value}>{children}</OnboardingContext.Provider>;
}

/** What the stored status says, verified against the back end when setup is unfinished. */
async function loadStoredStatus(): Promise<Partial<OnboardingState>> {
  const stored = await invoke<OnboardingStatus | null>("get_onboarding_status").catch(warn("Failed to read onboarding status"));
  if (!stored) {
    const speech = await speechRecommendation();
    const inPlace = await speechChoiceInPlace({ provider: speech.recommendedTranscriptProvider, model: speech.recommendedTranscriptModel });
    return { ...speech, ...inPlace, ...(await languageRecommendation("")) };
  }
  const ms = stored.model_status ?? {};
  if (stored.completed) {
    return {
      completed: true,
      currentStep: storedStep(stored.current_step),
      transcriptEngineDownloaded: ms.parakeet === "downloaded",
      summaryModelDownloaded: ms.summary === "downloaded",
      summaryModelSkipped: ms.summary === "skipped",
      selectedSummaryModel: ms.selected_summary_model ?? "",
      selectedTranscriptProvider: ms.selected_transcript_provider ?? "",
      selectedTranscriptModel: ms.selected_transcript_model ?? "",
    };
  }
  const speech = await speechRecommendation();
  const provider: SpeechProvider = isSpeechProvider(ms.selected_transcript_provider)
    ? ms.selected_transcript_provider
    : (speech.recommendedTranscriptProvider as SpeechProvider);
  const model =
    ms.selected_transcript_model ||
    (provider === speech.recommendedTranscriptProvider ? speech.recommendedTranscriptModel : DEFAULT_SPEECH_MODEL[provider]);
  const skipped = ms.summary === "skipped";
  const change: Partial<OnboardingState> = {
    currentStep: storedStep(stored.current_step),
    recommendedTranscriptProvider: speech.recommendedTranscriptProvider,
    recommendedTranscriptModel: speech.recommendedTranscriptModel,
    selectedTranscriptProvider: provider,
    selectedTranscriptModel: model,
    transcriptEngineDownloaded: await isSpeechModelInstalled(provider, model),
    summaryModelSkipped: skipped,
  };
  if (!change.transcriptEngineDownloaded) Object.assign(change, await speechChoiceInPlace({ provider, model }));
  if (!skipped) Object.assign(change, await languageRecommendation(ms.selected_summary_model ?? ""));
  const models = await invoke("parakeet_get_available_models").catch(warn("Failed to read the Parakeet models"));
  if (anyDownloading(models)) change.isBackgroundDownloading = true;
  return change;
}

async function speechRecommendation() {
  const answer = await invoke("api_get_recommended_transcript_engine").catch(warn("Failed to read the recommended engine"));
  const { provider, model } = recommendedEngine(answer);
  return { recommendedTranscriptProvider: provider, recommendedTranscriptModel: model };
}

async function languageRecommendation(stored: string): Promise<Partial<OnboardingState>> {
  const recommended = (await invoke<string>("builtin_ai_get_recommended_model").catch(warn("Failed to read the recommended model"))) ?? "";
  const selected = stored || (typeof recommended === "string" ? recommended : "");
  return {
    recommendedSummaryModel: typeof recommended === "string" ? recommended : "",
    selectedSummaryModel: selected,
    summaryModelDownloaded: await isLanguageModelReady(selected),
  };
}

function useSaveAfterChanges(
  s: OnboardingState,
  completing: React.MutableRefObject<boolean>,
  timer: React.MutableRefObject<ReturnType<typeof setTimeout> | undefined>,
) {
  const { loaded, completed, currentStep, transcriptEngineDownloaded, summaryModelDownloaded, summaryModelSkipped } = s;
  const { selectedSummaryModel, selectedTranscriptProvider, selectedTranscriptModel } = s;
  useEffect(() => {
    if (!loaded || completed || completing.current) return;
    const fields = {
      currentStep,
      transcriptEngineDownloaded,
      summaryModelDownloaded,
      summaryModelSkipped,
      selectedSummaryModel,
      selectedTranscriptProvider,
      selectedTranscriptModel,
    };
    timer.current = setTimeout(() => {
      if (completing.current) return;
      invoke("save_onboarding_status_cmd", { status: statusRecord(fields, new Date()) }).catch((e) =>
        console.error("[OnboardingContext] Failed to save onboarding status:", e),
      );
    }, SAVE_DELAY_MS);
    return () => clearTimeout(timer.current);
  }, [
    loaded,
    completed,
    completing,
    timer,
    currentStep,
    transcriptEngineDownloaded,
    summaryModelDownloaded,
    summaryModelSkipped,
    selectedSummaryModel,
    selectedTranscriptProvider,
    selectedTranscriptModel,
  ]);
}

type Patch = (change: Partial<OnboardingState> | ((s: OnboardingState) => Partial<OnboardingState>)) => void;

/** Progress of the selected models moves the install step; other models are not its business. */
function useDownloadEvents(latest: React.MutableRefObject<OnboardingState>, patch: Patch) {
  useEffect(() => {
    const speechIs = (provider: SpeechProvider, name: unknown) =>
      latest.current.selectedTranscriptProvider === provider && name === latest.current.selectedTranscriptModel;
    const speechDone = () => patch({ transcriptEngineDownloaded: true, transcriptEngineProgress: 100, transcriptEngineError: null });
    type P = Record<string, unknown>;
    const handlers: [string, (p: P) => void][] = [
      [
        "parakeet-model-download-progress",
        (p) => {
          if (!speechIs("parakeet", p.modelName)) return;
          if (p.status === "cancelled") {
            return patch({
              transcriptEngineDownloaded: false,
              transcriptEngineProgress: 0,
              transcriptEngineProgressInfo: NO_PROGRESS,
              isBackgroundDownloading: false,
              transcriptEngineError: CANCELLED_TEXT,
            });
          }
          const info = progressOf(p);
          patch({ transcriptEngineProgress: info.percent, transcriptEngineProgressInfo: info, transcriptEngineError: null });
          if (p.status === "completed" || info.percent >= 100) speechDone();
        },
      ],
      ["parakeet-model-download-complete", (p) => speechIs("parakeet", p.modelName) && speechDone()],
      [
        "model-download-progress",
        (p) => {
          if (!speechIs("localWhisper", p.modelName)) return;
          const percent = progressOf(p).percent;
          patch((s) => ({ transcriptEngineProgress: percent, transcriptEngineProgressInfo: { ...s.transcriptEngineProgressInfo, percent }, transcriptEngineError: null }));
          if (percent >= 100) speechDone();
        },
      ],
      ["model-download-complete", (p) => speechIs("localWhisper", p.modelName) && speechDone()],
      [
        "parakeet-model-download-error",
        (p) => {
          console.error("[OnboardingContext] Parakeet download error:", p.error);
          if (speechIs("parakeet", p.modelName)) patch({ transcriptEngineError: classifyDownloadError(String(p.error ?? "")) });
        },
      ],
      [
        "model-download-error",
        (p) => {
          console.error("[OnboardingContext] Whisper download error:", p.error);
          if (speechIs("localWhisper", p.modelName)) patch({ transcriptEngineError: classifyDownloadError(String(p.error ?? "")) });
        },
      ],
      [
        "builtin-ai-download-progress",
        (p) => {
          if (p.model !== latest.current.selectedSummaryModel) return;
          const info = progressOf(p);
          if (p.status === "cancelled") return patch({ summaryModelError: CANCELLED_TEXT });
          if (p.status === "error") {
            console.error("[OnboardingContext] Language model download error:", p.error);
            return patch({ summaryModelError: classifyDownloadError(String(p.error ?? "Download failed")) });
          }
          patch({ summaryModelProgress: info.percent, summaryModelProgressInfo: info, summaryModelError: null });
          if (p.status === "completed" || info.percent >= 100) patch({ summaryModelDownloaded: true, summaryModelProgress: 100 });
        },
      ],
    ];
    let gone = false;
    const stops: (() => void)[] = [];
    for (const [event, handler] of handlers) {
      listen<P>(event, (e) => handler(e.payload ?? {})).then(
        (stop) => (gone ? stop() : stops.push(stop)),
        (e) => console.warn(`[OnboardingContext] could not listen to "${event}":`, e),
      );
    }
    return () => {
      gone = true;
      stops.splice(0).forEach((stop) => stop());
    };
  }, [latest, patch]);
}
