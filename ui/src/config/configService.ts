// One operation per configuration command; failures pass to the caller unchanged.
import { invoke } from "../lib/ipc";

/** The transcription services outside this computer: only they need a key to transcribe. */
export const REMOTE_TRANSCRIPTION_PROVIDERS = ["deepgram", "elevenLabs", "groq", "openai"] as const;

export interface StoredTranscriptConfig {
  provider?: string | null;
  model?: string | null;
  apiKey?: string | null;
}

export interface StoredModelConfig {
  provider?: string | null;
  model?: string | null;
  whisperModel?: string | null;
  ollamaEndpoint?: string | null;
}

export interface CustomOpenAIConfig {
  endpoint?: string | null;
  apiKey?: string | null;
  model?: string | null;
  maxTokens?: number | null;
  temperature?: number | null;
  topP?: number | null;
}

export interface RecordingPreferences {
  preferred_mic_device?: string | null;
  preferred_system_device?: string | null;
  [key: string]: unknown;
}

export const configService = {
  getTranscriptConfig: () => invoke<StoredTranscriptConfig | null>("api_get_transcript_config"),
  /** Provider and model without the key: readable when the secret store is not. */
  getTranscriptChoice: () => invoke<StoredTranscriptConfig | null>("api_get_transcript_choice"),
  getTranscriptApiKey: (provider: string) => invoke<string | null>("api_get_transcript_api_key", { provider }),
  getModelConfig: () => invoke<StoredModelConfig | null>("api_get_model_config"),
  getRecordingPreferences: () => invoke<RecordingPreferences | null>("get_recording_preferences"),
  getCustomOpenAIConfig: () => invoke<CustomOpenAIConfig | null>("api_get_custom_openai_config"),
  saveCustomOpenAIConfig: (c: {
    endpoint: string;
    apiKey: string | null;
    model: string;
    maxTokens: number | null;
    temperature: number | null;
    topP: number | null;
  }) => invoke<void>("api_save_custom_openai_config", c),
  testCustomOpenAIConnection: (c: { endpoint: string; apiKey: string | null; model: string }) =>
    invoke<unknown>("api_test_custom_openai_connection", c),
};

export type CallAudioStatus = "granted" | "denied" | "notRequested" | "unsupported";

export interface CallAudioPermission {
  supported: boolean;
  status: CallAudioStatus;
}

export const callAudioService = {
  getCallAudio: () => invoke<CallAudioPermission>("api_get_call_audio_permission"),
  requestCallAudio: () => invoke<CallAudioPermission>("api_request_call_audio_permission"),
};
