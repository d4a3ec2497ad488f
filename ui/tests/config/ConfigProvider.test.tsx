import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConfigProvider, useConfig, type ConfigValue } from "../../src/config/ConfigProvider";
import { useAudioDeviceCheck, type AudioDeviceCheck } from "../../src/config/useAudioDeviceCheck";
import { fakeBridge, removeBridge, render, settle, type CommandTable } from "../shell/support";

let config: ConfigValue;
function Probe() {
  config = useConfig();
  return null;
}

async function load(commands: CommandTable) {
  const bridge = fakeBridge(commands);
  const view = await render(<ConfigProvider><Probe /></ConfigProvider>);
  await settle();
  return { ...bridge, view };
}

beforeEach(() => vi.spyOn(console, "error").mockImplementation(() => {}));
afterEach(() => {
  removeBridge();
  localStorage.clear();
  vi.restoreAllMocks();
});

const fail = (text: string) => () => Promise.reject(text);

describe("ConfigProvider", () => {
  it("is usable before any read and fills in as they finish", async () => {
    localStorage.setItem("primaryLanguage", "da");
    const { calls, view } = await load({
      set_language_preference: () => null,
      get_ollama_models: () => [{ name: "llama3.2:latest" }, { name: "qwen:7b" }],
      api_get_transcript_choice: () => ({ provider: "localWhisper", model: "" }),
      api_get_model_config: () => ({ provider: "groq", model: "llama-3.3-70b-versatile", whisperModel: null, ollamaEndpoint: null }),
      api_get_api_key: (a) => (a.provider === "groq" ? "gsk-1" : a.provider === "claude" ? Promise.reject("locked") : ""),
      get_recording_preferences: () => ({ preferred_mic_device: "USB Mic", preferred_system_device: null }),
    });
    // The spoken language reaches the back end on every load.
    expect(calls("set_language_preference")).toEqual([{ language: "da" }]);
    expect(config.selectedLanguage).toBe("da");
    expect(config.transcriptModelConfig).toEqual({ provider: "localWhisper", model: "parakeet-tdt-0.6b-v3-int8", apiKey: null });
    expect(config.modelConfig).toMatchObject({ provider: "groq", model: "llama-3.3-70b-versatile", whisperModel: "large-v3" });
    expect(config.isModelConfigLoading).toBe(false);
    expect(config.providerApiKeys).toEqual({ claude: null, groq: "gsk-1", openai: null, openrouter: null });
    expect(config.selectedDevices).toEqual({ micDevice: "USB Mic", systemDevice: null });
    expect(config.isRecordingConfigLoaded).toBe(true);
    expect(config.modelOptions.ollama).toEqual(["llama3.2:latest", "qwen:7b"]);
    expect(config.modelOptions.openai).toEqual(["gpt-4", "gpt-4-turbo", "gpt-3.5-turbo"]);
    expect(JSON.parse(localStorage.getItem("providerModelMap")!)).toEqual({ groq: "llama-3.3-70b-versatile" });
    view.unmount();
  });

  it("keeps its initial values when every read fails, and reports the Ollama failure", async () => {
    const { calls, view } = await load({ get_ollama_models: fail("connection refused") });
    expect(calls("set_language_preference")).toEqual([{ language: "auto" }]);
    expect(config.modelConfig).toEqual({ provider: "ollama", model: "llama3.2:latest", whisperModel: "large-v3", ollamaEndpoint: null });
    expect(config.transcriptModelConfig.provider).toBe("parakeet");
    expect(config.transcriptConfigError).toBe("unknown command api_get_transcript_choice");
    expect(config.isRecordingConfigLoaded).toBe(true);
    expect(config.isModelConfigLoading).toBe(false);
    expect(config.error).toBe("connection refused");
    view.unmount();
  });

  // The keyed reader fails wherever the secret store cannot be reached; the pages never use it.
  it.each([
    { name: "a local engine is read without the key store", choice: { provider: "localWhisper", model: "tiny" }, key: fail("no keyring"), expected: { provider: "localWhisper", model: "tiny", apiKey: null }, error: null, keyReads: 0 },
    { name: "a service's key is read for it", choice: { provider: "groq", model: "whisper-large-v3" }, key: () => "gsk-9", expected: { provider: "groq", model: "whisper-large-v3", apiKey: "gsk-9" }, error: null, keyReads: 1 },
    { name: "a key that cannot be read is an error", choice: { provider: "deepgram", model: "nova" }, key: fail("no keyring"), expected: { provider: "parakeet" }, error: "no keyring", keyReads: 1 },
  ])("transcription choice: $name", async ({ choice, key, expected, error, keyReads }) => {
    const { calls, view } = await load({ api_get_transcript_config: fail("no keyring"), api_get_transcript_choice: () => choice, api_get_transcript_api_key: key });
    expect(config.transcriptModelConfig).toMatchObject(expected);
    expect(config.transcriptConfigError).toBe(error);
    expect(calls("api_get_transcript_config")).toEqual([]);
    expect(calls("api_get_transcript_api_key")).toHaveLength(keyReads);
    view.unmount();
  });

  it.each([
    {
      name: "takes the custom endpoint's settings",
      custom: () => ({ endpoint: "http://127.0.0.1:9/v1", model: "mine", apiKey: "k", maxTokens: 512, temperature: 0.2, topP: 0.9 }),
      expected: { provider: "custom-openai", model: "mine", customOpenAIEndpoint: "http://127.0.0.1:9/v1", maxTokens: 512, topP: 0.9 },
    },
    {
      name: "falls back to the plain configuration when the custom read fails",
      custom: fail("no such row"),
      expected: { provider: "custom-openai", model: "plain-model" },
    },
  ])("with the provider custom-openai it $name", async ({ custom, expected }) => {
    const { view } = await load({
      api_get_model_config: () => ({ provider: "custom-openai", model: "plain-model" }),
      api_get_custom_openai_config: custom,
    });
    expect(config.modelConfig).toMatchObject(expected);
    view.unmount();
  });

  it("follows model-config-updated, recording a key only for a keyed provider", async () => {
    const { emit, view } = await load({});
    await emit("model-config-updated", { provider: "openai", model: "gpt-4", apiKey: "sk-1" });
    expect(config.modelConfig).toMatchObject({ provider: "openai", model: "gpt-4" });
    expect(config.modelConfig).not.toHaveProperty("apiKey");
    expect(config.providerApiKeys.openai).toBe("sk-1");
    await emit("model-config-updated", { provider: "custom-openai", model: "x", apiKey: "secret" });
    expect(Object.values(config.providerApiKeys)).not.toContain("secret");
    view.unmount();
  });

  it("stores the switches and the language, and tells the pages about the confidence indicator", async () => {
    localStorage.setItem("isAutoSummary", "false");
    const { calls, view } = await load({ set_language_preference: () => null });
    expect(config.isAutoSummary).toBe(false);
    expect(config.showConfidenceIndicator).toBe(true);
    const heard = vi.fn();
    window.addEventListener("confidenceIndicatorChanged", (e) => heard((e as CustomEvent).detail));
    act(() => config.toggleConfidenceIndicator());
    act(() => config.toggleIsAutoSummary());
    act(() => config.setSelectedLanguage("de"));
    await settle();
    expect(heard).toHaveBeenCalledWith(false);
    expect(localStorage.getItem("showConfidenceIndicator")).toBe("false");
    expect(localStorage.getItem("isAutoSummary")).toBe("true");
    expect(localStorage.getItem("primaryLanguage")).toBe("de");
    expect(calls("set_language_preference").at(-1)).toEqual({ language: "de" });
    view.unmount();
  });

  it("loads the preferences once however often asked", async () => {
    const { calls, view } = await load({
      get_notification_settings: fail("none"),
      get_database_directory: () => "/d",
      whisper_get_models_directory: () => "/m",
      get_default_recordings_folder_path: () => "/r",
    });
    await act(async () => {
      await Promise.all([config.loadPreferences(), config.loadPreferences()]);
    });
    await act(async () => config.loadPreferences());
    expect(calls("get_database_directory")).toHaveLength(1);
    expect(config.storageLocations).toEqual({ database: "/d", models: "/m", recordings: "/r" });
    expect(config.notificationSettings).toBeNull();
    expect(config.isLoadingPreferences).toBe(false);
    view.unmount();
  });

  it("fails outside its provider", async () => {
    await expect(render(<Probe />)).rejects.toThrow("useConfig must be used within ConfigProvider");
  });
});

describe("useAudioDeviceCheck", () => {
  let check: AudioDeviceCheck;
  function Check() {
    check = useAudioDeviceCheck();
    return null;
  }

  it.each([
    { name: "a microphone only", answer: () => [{ device_type: "Input" }], mic: true, out: false, error: null },
    { name: "an output only", answer: () => [{ device_type: "Output" }], mic: false, out: true, error: null },
    { name: "a failing listing", answer: fail("pulse is gone"), mic: false, out: false, error: "pulse is gone" },
    { name: "a failure without text", answer: () => Promise.reject({}), mic: false, out: false, error: "Failed to check permissions" },
  ])("reports $name", async ({ answer, mic, out, error }) => {
    fakeBridge({ get_audio_devices: answer });
    const view = await render(<Check />);
    await settle();
    expect(check).toMatchObject({ hasMicrophone: mic, hasSystemAudio: out, isChecking: false, error });
    view.unmount();
  });
});
