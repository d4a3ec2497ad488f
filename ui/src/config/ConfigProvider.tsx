// The configuration every page shares, loaded once per page load. Its values are usable from the
// first render and improve as the reads finish; no read failure blocks a page.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { errorText } from "../lib/errorText";
import { invoke, listen } from "../lib/ipc";
import { configService, REMOTE_TRANSCRIPTION_PROVIDERS, type StoredModelConfig } from "./configService";

export interface TranscriptModelConfig {
  provider: string;
  model: string;
  apiKey: string | null;
}

export interface SelectedDevices {
  micDevice: string | null;
  systemDevice: string | null;
}

export interface ModelConfig {
  provider: string;
  model: string;
  whisperModel: string;
  ollamaEndpoint: string | null;
  customOpenAIEndpoint?: string | null;
  customOpenAIModel?: string | null;
  customOpenAIApiKey?: string | null;
  maxTokens?: number | null;
  temperature?: number | null;
  topP?: number | null;
}

export type KeyedProvider = "claude" | "groq" | "openai" | "openrouter";
export type ProviderApiKeys = Record<KeyedProvider, string | null>;

export interface OllamaModel {
  name: string;
  [key: string]: unknown;
}

export interface StorageLocations {
  database: string;
  models: string;
  recordings: string;
}

export type NotificationSettings = Record<string, unknown>;

export interface ConfigValue {
  modelConfig: ModelConfig;
  setModelConfig(c: ModelConfig | ((prev: ModelConfig) => ModelConfig)): void;
  isModelConfigLoading: boolean;
  transcriptModelConfig: TranscriptModelConfig;
  setTranscriptModelConfig(c: TranscriptModelConfig): void;
  /**
   * Why the stored transcription choice could not be read (null once it has been): until then
   * `transcriptModelConfig` holds the initial value, which nothing may take for the stored choice.
   */
  transcriptConfigError: string | null;
  /** Reads the transcription choice again; answers what the context holds after it. */
  reloadTranscriptConfig(): Promise<{ config: TranscriptModelConfig; error: string | null }>;
  providerApiKeys: ProviderApiKeys;
  updateProviderApiKey(provider: KeyedProvider, key: string | null): void;
  selectedDevices: SelectedDevices;
  setSelectedDevices(d: SelectedDevices): void;
  isRecordingConfigLoaded: boolean;
  selectedLanguage: string;
  setSelectedLanguage(language: string): void;
  showConfidenceIndicator: boolean;
  toggleConfidenceIndicator(): void;
  isAutoSummary: boolean;
  toggleIsAutoSummary(): void;
  models: OllamaModel[];
  error: string;
  modelOptions: Record<string, string[]>;
  notificationSettings: NotificationSettings | null;
  storageLocations: StorageLocations | null;
  isLoadingPreferences: boolean;
  loadPreferences(): Promise<void>;
  updateNotificationSettings(settings: NotificationSettings): Promise<void>;
  /**
   * Reads the stored record afresh, applies `change` to it and writes the result, so that a field
   * another window or the back end changed since this copy was read is not written back over.
   */
  changeNotificationSettings(change: (fresh: NotificationSettings) => NotificationSettings): Promise<NotificationSettings>;
}

export const DEFAULT_MODEL_CONFIG: ModelConfig = {
  provider: "ollama",
  model: "llama3.2:latest",
  whisperModel: "large-v3",
  ollamaEndpoint: null,
};

export const DEFAULT_TRANSCRIPT_CONFIG: TranscriptModelConfig = {
  provider: "parakeet",
  model: "parakeet-tdt-0.6b-v3-int8",
  apiKey: null,
};

export const KEYED_PROVIDERS: readonly KeyedProvider[] = ["claude", "groq", "openai", "openrouter"];

export const STORAGE_KEYS = {
  primaryLanguage: "primaryLanguage",
  showConfidenceIndicator: "showConfidenceIndicator",
  isAutoSummary: "isAutoSummary",
  providerModelMap: "providerModelMap",
} as const;

const FIXED_MODEL_OPTIONS: Record<string, string[]> = {
  claude: ["claude-3-5-sonnet-latest"],
  groq: ["llama-3.3-70b-versatile"],
  openrouter: [],
  openai: ["gpt-4", "gpt-4-turbo", "gpt-3.5-turbo"],
  "builtin-ai": [],
  "custom-openai": [],
};

const ConfigContext = createContext<ConfigValue | null>(null);

function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage refused: the value lives for this page load only.
  }
}

/** A stored switch that is on unless stored as something other than "true". */
function storedFlag(key: string): boolean {
  const value = readStored(key);
  return value === null || value === "true";
}

/** Records the model last chosen for a provider, for the settings' provider switch. */
export function rememberProviderModel(provider: string, model: string): void {
  let map: Record<string, string> = {};
  try {
    const parsed: unknown = JSON.parse(readStored(STORAGE_KEYS.providerModelMap) ?? "{}");
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) map = parsed as Record<string, string>;
  } catch {
    // A damaged map is started afresh.
  }
  map[provider] = model;
  writeStored(STORAGE_KEYS.providerModelMap, JSON.stringify(map));
}

const nonEmpty = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

/** The model configuration from the stored one, keeping the current value for what is missing. */
export function mergeModelConfig(current: ModelConfig, stored: StoredModelConfig): ModelConfig {
  return {
    ...current,
    provider: nonEmpty(stored.provider) ? stored.provider : current.provider,
    model: nonEmpty(stored.model) ? stored.model : current.model,
    whisperModel: nonEmpty(stored.whisperModel) ? stored.whisperModel : current.whisperModel,
    ollamaEndpoint: stored.ollamaEndpoint ?? null,
  };
}

/**
 * The transcription choice: provider and model from the keyless read, so that a secret store that
 * cannot be reached (no secret service on the desktop) never hides which engine records; the key
 * only for the services that need one. A failed read fails, with the text to show.
 */
export async function readTranscriptConfig(): Promise<TranscriptModelConfig> {
  const c = await configService.getTranscriptChoice();
  const provider = nonEmpty(c?.provider) ? c.provider : DEFAULT_TRANSCRIPT_CONFIG.provider;
  const model = nonEmpty(c?.model) ? c.model : DEFAULT_TRANSCRIPT_CONFIG.model;
  if (!(REMOTE_TRANSCRIPTION_PROVIDERS as readonly string[]).includes(provider)) return { provider, model, apiKey: null };
  const apiKey = await configService.getTranscriptApiKey(provider);
  return { provider, model, apiKey: nonEmpty(apiKey) ? apiKey : null };
}

async function readModelConfig(): Promise<ModelConfig | null> {
  const stored = await configService.getModelConfig();
  if (!stored) return null;
  const plain = mergeModelConfig(DEFAULT_MODEL_CONFIG, stored);
  if (stored.provider !== "custom-openai") return plain;
  try {
    const custom = await configService.getCustomOpenAIConfig();
    if (!custom) return plain;
    return {
      ...plain,
      model: nonEmpty(custom.model) ? custom.model : plain.model,
      customOpenAIEndpoint: custom.endpoint ?? null,
      customOpenAIModel: custom.model ?? null,
      customOpenAIApiKey: custom.apiKey ?? null,
      maxTokens: custom.maxTokens ?? null,
      temperature: custom.temperature ?? null,
      topP: custom.topP ?? null,
    };
  } catch (e) {
    console.error("[ConfigContext] Failed to load custom OpenAI configuration:", e);
    return plain;
  }
}


export function ConfigProvider({ children }: { children: ReactNode }) {
  const [modelConfig, setModelConfig] = useState<ModelConfig>(DEFAULT_MODEL_CONFIG);
  const [isModelConfigLoading, setModelConfigLoading] = useState(true);
  const [transcriptModelConfig, setTranscriptState] = useState<TranscriptModelConfig>(DEFAULT_TRANSCRIPT_CONFIG);
  const [transcriptConfigError, setTranscriptConfigError] = useState<string | null>(null);
  const [providerApiKeys, setProviderApiKeys] = useState<ProviderApiKeys>({ claude: null, groq: null, openai: null, openrouter: null });
  const [selectedDevices, setSelectedDevices] = useState<SelectedDevices>({ micDevice: null, systemDevice: null });
  const [transcriptRead, setTranscriptRead] = useState(false);
  const [preferencesRead, setPreferencesRead] = useState(false);
  const [selectedLanguage, setLanguageState] = useState(() => readStored(STORAGE_KEYS.primaryLanguage) || "auto");
  const [showConfidenceIndicator, setShowConfidence] = useState(() => storedFlag(STORAGE_KEYS.showConfidenceIndicator));
  const [isAutoSummary, setAutoSummary] = useState(() => storedFlag(STORAGE_KEYS.isAutoSummary));
  const [models, setModels] = useState<OllamaModel[]>([]);
  const [error, setError] = useState("");
  const [notificationSettings, setNotificationSettings] = useState<NotificationSettings | null>(null);
  const [storageLocations, setStorageLocations] = useState<StorageLocations | null>(null);
  const [isLoadingPreferences, setLoadingPreferences] = useState(false);
  const preferencesLoad = useRef<Promise<void> | null>(null);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // The Ollama models of the configured endpoint, read again whenever the endpoint changes.
  const endpoint = modelConfig.ollamaEndpoint;
  useEffect(() => {
    let current = true;
    invoke<OllamaModel[]>("get_ollama_models", { endpoint: endpoint ?? null }).then(
      (list) => {
        if (!current) return;
        setModels(Array.isArray(list) ? list.filter((m) => typeof m?.name === "string") : []);
        setError("");
      },
      (e) => {
        console.error("[ConfigContext] Failed to load Ollama models:", e);
        if (current) setError(errorText(e) || "Failed to load Ollama models");
      },
    );
    return () => {
      current = false;
    };
  }, [endpoint]);

  // A choice made on a page is the stored choice from then on, whatever an earlier read said.
  const setTranscriptModelConfig = useCallback((c: TranscriptModelConfig) => {
    setTranscriptState(c);
    setTranscriptConfigError(null);
  }, []);

  const transcriptNow = useRef({ config: transcriptModelConfig, error: transcriptConfigError });
  transcriptNow.current = { config: transcriptModelConfig, error: transcriptConfigError };
  const reloadTranscriptConfig = useCallback(async () => {
    try {
      const config = await readTranscriptConfig();
      if (live.current) setTranscriptModelConfig(config);
      return { config, error: null };
    } catch (e) {
      console.error("[ConfigContext] Failed to load transcript config:", e);
      const error = errorText(e) || "The transcription settings could not be read.";
      if (live.current) setTranscriptConfigError(error);
      return { config: transcriptNow.current.config, error };
    }
  }, [setTranscriptModelConfig]);

  useEffect(() => {
    const alive = () => live.current;

    void reloadTranscriptConfig().finally(() => alive() && setTranscriptRead(true));

    // The back end follows the language the pages show, from the first moment of every load.
    const language = readStored(STORAGE_KEYS.primaryLanguage) || "auto";
    invoke("set_language_preference", { language }).catch((e) =>
      console.error("[ConfigContext] Failed to send the language preference:", e),
    );

    readModelConfig()
      .then((c) => {
        if (!alive() || !c) return;
        setModelConfig(c);
        rememberProviderModel(c.provider, c.model);
      })
      .catch((e) => console.error("[ConfigContext] Failed to load model config:", e))
      .finally(() => alive() && setModelConfigLoading(false));

    for (const provider of KEYED_PROVIDERS) {
      invoke<string | null>("api_get_api_key", { provider }).then(
        (key) => alive() && setProviderApiKeys((keys) => ({ ...keys, [provider]: nonEmpty(key) ? key : null })),
        () => {},
      );
    }

    configService
      .getRecordingPreferences()
      .then((p) => {
        if (!alive() || !p) return;
        if (p.preferred_mic_device || p.preferred_system_device) {
          setSelectedDevices({ micDevice: p.preferred_mic_device ?? null, systemDevice: p.preferred_system_device ?? null });
        }
      })
      .catch((e) => console.error("[ConfigContext] Failed to load recording preferences:", e))
      .finally(() => alive() && setPreferencesRead(true));

    let stop: (() => void) | undefined;
    listen<Partial<ModelConfig> & { apiKey?: string | null }>("model-config-updated", (e) => {
      const payload = e.payload;
      if (!payload || typeof payload !== "object" || Array.isArray(payload)) return;
      const { apiKey, ...config } = payload;
      setModelConfig((current) => ({ ...current, ...config }));
      const provider = config.provider;
      if (nonEmpty(apiKey) && provider && provider !== "custom-openai" && (KEYED_PROVIDERS as readonly string[]).includes(provider)) {
        setProviderApiKeys((keys) => ({ ...keys, [provider]: apiKey }));
      }
    }).then(
      (unlisten) => (alive() ? (stop = unlisten) : unlisten()),
      (e) => console.error("[ConfigContext] Failed to listen for model config updates:", e),
    );
    return () => stop?.();
  }, [reloadTranscriptConfig]);

  const setSelectedLanguage = useCallback((language: string) => {
    setLanguageState(language);
    writeStored(STORAGE_KEYS.primaryLanguage, language);
    invoke("set_language_preference", { language }).catch((e) =>
      console.error("[ConfigContext] Failed to send the language preference:", e),
    );
  }, []);

  const toggleConfidenceIndicator = useCallback(() => {
    const next = !showConfidenceIndicator;
    setShowConfidence(next);
    writeStored(STORAGE_KEYS.showConfidenceIndicator, String(next));
    window.dispatchEvent(new CustomEvent("confidenceIndicatorChanged", { detail: next }));
  }, [showConfidenceIndicator]);

  const toggleIsAutoSummary = useCallback(() => {
    const next = !isAutoSummary;
    setAutoSummary(next);
    writeStored(STORAGE_KEYS.isAutoSummary, String(next));
  }, [isAutoSummary]);

  const updateProviderApiKey = useCallback((provider: KeyedProvider, key: string | null) => {
    setProviderApiKeys((keys) => ({ ...keys, [provider]: key }));
  }, []);

  const loadPreferences = useCallback((): Promise<void> => {
    // One load per page, and callers during it share it.
    preferencesLoad.current ??= (async () => {
      setLoadingPreferences(true);
      try {
        const settings = await invoke<NotificationSettings | null>("get_notification_settings").catch(() => null);
        if (live.current) setNotificationSettings(settings ?? null);
        const [database, models, recordings] = await Promise.all([
          invoke<string>("get_database_directory"),
          invoke<string>("whisper_get_models_directory"),
          invoke<string>("get_default_recordings_folder_path"),
        ]);
        if (live.current) setStorageLocations({ database, models, recordings });
      } catch (e) {
        console.error("[ConfigContext] Failed to load preferences:", e);
      } finally {
        if (live.current) setLoadingPreferences(false);
      }
    })();
    return preferencesLoad.current;
  }, []);

  const updateNotificationSettings = useCallback(async (settings: NotificationSettings) => {
    await invoke("set_notification_settings", { settings });
    if (live.current) setNotificationSettings(settings);
  }, []);

  const changeNotificationSettings = useCallback(async (change: (fresh: NotificationSettings) => NotificationSettings) => {
    const fresh = (await invoke<NotificationSettings | null>("get_notification_settings")) ?? {};
    const settings = change(fresh);
    await invoke("set_notification_settings", { settings });
    if (live.current) setNotificationSettings(settings);
    return settings;
  }, []);

  const modelOptions = useMemo(() => ({ ollama: models.map((m) => m.name), ...FIXED_MODEL_OPTIONS }), [models]);

  const value = useMemo<ConfigValue>(
    () => ({
      modelConfig,
      setModelConfig,
      isModelConfigLoading,
      transcriptModelConfig,
      setTranscriptModelConfig,
      transcriptConfigError,
      reloadTranscriptConfig,
      providerApiKeys,
      updateProviderApiKey,
      selectedDevices,
      setSelectedDevices,
      isRecordingConfigLoaded: transcriptRead && preferencesRead,
      selectedLanguage,
      setSelectedLanguage,
      showConfidenceIndicator,
      toggleConfidenceIndicator,
      isAutoSummary,
      toggleIsAutoSummary,
      models,
      error,
      modelOptions,
      notificationSettings,
      storageLocations,
      isLoadingPreferences,
      loadPreferences,
      updateNotificationSettings,
      changeNotificationSettings,
    }),
    [
      modelConfig,
      isModelConfigLoading,
      transcriptModelConfig,
      setTranscriptModelConfig,
      transcriptConfigError,
      reloadTranscriptConfig,
      providerApiKeys,
      updateProviderApiKey,
      selectedDevices,
      transcriptRead,
      preferencesRead,
      selectedLanguage,
      setSelectedLanguage,
      showConfidenceIndicator,
      toggleConfidenceIndicator,
      isAutoSummary,
      toggleIsAutoSummary,
      models,
      error,
      modelOptions,
      notificationSettings,
      storageLocations,
      isLoadingPreferences,
      loadPreferences,
      updateNotificationSettings,
      changeNotificationSettings,
    ],
  );
  return <ConfigContext.Provider value={value}>{children}</ConfigContext.Provider>;
}

export function useConfig(): ConfigValue {
  const value = useContext(ConfigContext);
  if (!value) throw new Error("useConfig must be used within ConfigProvider");
  return value;
}
