// Which model reads the transcript and writes the outcome: the built-in model, Ollama, a cloud
// provider with the user's key, or an OpenAI-compatible endpoint. Everything is saved with one Save.
import { Eye, EyeOff, Lock, LockOpen } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { mergeModelConfig, rememberProviderModel, useConfig, type ModelConfig } from "../../config/ConfigProvider";
import { configService } from "../../config/configService";
import { useOllamaDownload } from "../../downloads/OllamaDownloadProvider";
import { describeError, errorText } from "../../lib/errorText";
import { invoke } from "../../lib/ipc";
import { PickerSheet } from "../../shell/PickerSheet";
import { deviceNoun } from "../../shell/device";
import { ActionRow, ChoiceChipsRow, RowButton, SettingsRow, SettingsSection, TextFieldRow } from "../kit";
import { BuiltInModelsList } from "./BuiltInModelsList";
import { OllamaSections, type OllamaListedModel } from "./OllamaSections";
import {
  FALLBACK_MODELS,
  OLLAMA_DOWNLOAD_PAGE,
  PROVIDER_LABELS,
  RECOMMENDED_OLLAMA_MODEL,
  VALIDITY_DELAY_MS,
  addressValidity,
  decimalOrNone,
  isNoModelsAnswer,
  meansNotInstalled,
  modelForProvider,
  needsKey,
  providerChips,
  providerDescription,
  readProviderModelMap,
  remoteHost,
  saveDisabled,
  wholeOrNone,
  type AddressValidity,
} from "./summaryModel";

const LIST_COMMANDS: Record<string, string> = { claude: "get_anthropic_models", groq: "get_groq_models", openai: "get_openai_models" };
const INVALID_ADDRESS = "Invalid Ollama endpoint URL. Must start with http:// or https://";
export const LOCK_SHAKE_MS = 500;
const SAVE_CUSTOM_FAILED = "Failed to save custom OpenAI configuration";

/** Why the custom endpoint was not saved: the command's text without the title the toast already shows. */
export function customSaveReason(e: unknown): string {
  const text = describeError(e).trim();
  const prefix = `${SAVE_CUSTOM_FAILED}: `;
  return text.startsWith(prefix) ? text.slice(prefix.length) : text;
}

/** The ids of a provider's model list (objects with an id or name, or plain names). */
function ids(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  return list.map((m) => (typeof m === "string" ? m : (m?.id ?? m?.name))).filter((x): x is string => typeof x === "string" && x !== "");
}

const textOf = (n: number | null | undefined) => (n === null || n === undefined ? "" : String(n));

export function SummaryModelSettings() {
  const { modelConfig: config, setModelConfig, providerApiKeys, updateProviderApiKey } = useConfig();
  const ollamaDownloads = useOllamaDownload();
  const device = deviceNoun();
  const provider = config.provider;

  const [keyText, setKeyText] = useState("");
  const [locked, setLocked] = useState(false);
  const [shaking, setShaking] = useState(false);
  const [showKey, setShowKey] = useState(false);
  const [lists, setLists] = useState<Record<string, string[]>>({ ...FALLBACK_MODELS });
  const [loadingList, setLoadingList] = useState<string | null>(null);
  const [openRouterError, setOpenRouterError] = useState("");
  const [pickerOpen, setPickerOpen] = useState(false);

  const [address, setAddress] = useState(config.ollamaEndpoint ?? "");
  const [fetched, setFetched] = useState(config.ollamaEndpoint ?? "");
  const [validity, setValidity] = useState<AddressValidity>(() => addressValidity(config.ollamaEndpoint ?? ""));
  const [ollamaModels, setOllamaModels] = useState<OllamaListedModel[]>([]);
  const [ollamaError, setOllamaError] = useState("");
  const [notInstalled, setNotInstalled] = useState(false);
  const [fetching, setFetching] = useState(false);
  const cache = useRef(new Map<string, OllamaListedModel[]>());
  // Only the latest fetch speaks: an earlier one may answer late, for an address since changed.
  const fetchSeq = useRef(0);

  const [custom, setCustom] = useState({ endpoint: "", model: "", apiKey: "", maxTokens: "", temperature: "", topP: "" });
  const [showAdvanced, setShowAdvanced] = useState(false);
  const [testing, setTesting] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const live = useRef(true);

  const loadCustom = useCallback(async () => {
    const c = await configService.getCustomOpenAIConfig().catch(() => null);
    if (!c || !live.current) return null;
    setCustom({
      endpoint: c.endpoint ?? "",
      model: c.model ?? "",
      apiKey: c.apiKey ?? "",
      maxTokens: textOf(c.maxTokens),
      temperature: textOf(c.temperature),
      topP: textOf(c.topP),
    });
    return c;
  }, []);

  // Loading, once per visit.
  useEffect(() => {
    live.current = true;
    void (async () => {
      try {
        const stored = await configService.getModelConfig();
        if (stored?.provider && live.current) {
          let next = mergeModelConfig(config, stored);
          if (needsKey(next.provider) && !providerApiKeys[next.provider]) {
            const key = await invoke<string | null>("api_get_api_key", { provider: next.provider }).catch(() => null);
            if (key) updateProviderApiKey(next.provider, key);
          }
          if (next.provider === "custom-openai") {
            const c = await loadCustom();
            if (c?.model) next = { ...next, model: c.model };
          }
          if (live.current) {
            setModelConfig(next);
            setAddress(next.ollamaEndpoint ?? "");
            setValidity(addressValidity(next.ollamaEndpoint ?? ""));
          }
        }
      } catch (e) {
        console.error("[SummaryModelSettings] Failed to load model settings:", e);
        toast.error("Failed to load model settings");
      } finally {
        if (live.current) setLoaded(true);
      }
    })();
    return () => {
      live.current = false;
    };
    // Once per visit: later changes come through the shared configuration.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The key field follows the provider; a present key starts locked.
  const storedKey = needsKey(provider) ? (providerApiKeys[provider] ?? "") : "";
  useEffect(() => {
    setKeyText(storedKey);
    setLocked(storedKey !== "");
    setShowKey(false);
  }, [provider, storedKey]);

  // The address's validity is judged 500 ms after typing stops.
  useEffect(() => {
    const t = setTimeout(() => setValidity(addressValidity(address)), VALIDITY_DELAY_MS);
    return () => clearTimeout(t);
  }, [address]);

  const fetchOllama = useCallback(
    async (silent: boolean, at: string = address) => {
      const text = at.trim();
      if (text !== "" && addressValidity(text) !== "valid") {
        setOllamaError(INVALID_ADDRESS);
        if (!silent) toast.error(INVALID_ADDRESS);
        return;
      }
      setFetching(true);
      setOllamaError("");
      const seq = ++fetchSeq.current;
      const latest = () => live.current && seq === fetchSeq.current;
      try {
        const list = await invoke<OllamaListedModel[]>("get_ollama_models", { endpoint: text || null }).catch((e) => {
          // A server with no models answers with an error; here it is an empty list, so the
          // recommended model can be pulled into it.
          if (isNoModelsAnswer(errorText(e))) return [];
          throw e;
        });
        if (!latest()) return;
        const models = Array.isArray(list) ? list.filter((m) => typeof m?.name === "string") : [];
        setOllamaModels(models);
        setFetched(text);
        setNotInstalled(false);
        cache.current.set(text, models);
      } catch (e) {
        const message = errorText(e) || "Failed to load Ollama models";
        if (!latest()) return;
        setOllamaError(message);
        if (!silent) toast.error(message);
        if (meansNotInstalled(message)) setNotInstalled(true);
      } finally {
        if (latest()) setFetching(false);
      }
    },
    [address],
  );

  // With Ollama selected its models are fetched once, silently.
  const ollamaFetchedOnce = useRef(false);
  useEffect(() => {
    if (!loaded || provider !== "ollama" || ollamaFetchedOnce.current) return;
    ollamaFetchedOnce.current = true;
    void fetchOllama(true, config.ollamaEndpoint ?? "");
  }, [loaded, provider, config.ollamaEndpoint, fetchOllama]);

  // A pull that ends is followed by a silent fetch.
  const pulling = useRef(new Set<string>());
  useEffect(() => {
    const now = ollamaDownloads.downloadingModels;
    const ended = [...pulling.current].some((n) => !now.has(n));
    pulling.current = new Set(now);
    if (ended && provider === "ollama") void fetchOllama(true);
  }, [ollamaDownloads.downloadingModels, provider, fetchOllama]);

  // Cloud providers' lists, fetched with the key whenever the key or provider changes.
  useEffect(() => {
    const command = LIST_COMMANDS[provider];
    if (!command || !storedKey) return;
    let current = true;
    invoke<unknown>(command, { apiKey: storedKey }).then(
      (list) => {
        const got = ids(list);
        if (current && got.length) setLists((l) => ({ ...l, [provider]: got }));
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [provider, storedKey]);

  // A list that changes without the model in it takes the remembered model, when listed.
  const listOf = (p: string): string[] => (p === "ollama" ? ollamaModels.map((m) => m.name) : p === "custom-openai" ? (custom.model ? [custom.model] : []) : (lists[p] ?? []));
  const currentList = listOf(provider);
  useEffect(() => {
    if (currentList.length === 0 || currentList.includes(config.model)) return;
    const kept = readProviderModelMap()[provider];
    if (kept && currentList.includes(kept)) setModelConfig((c) => ({ ...c, model: kept }));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [currentList.join("\n"), provider]);

  const loadOpenRouter = async () => {
    setLoadingList("openrouter");
    setOpenRouterError("");
    try {
      const got = ids(await invoke<unknown>("get_openrouter_models"));
      setLists((l) => ({ ...l, openrouter: got }));
      return got;
    } catch (e) {
      setOpenRouterError(errorText(e) || "Failed to load OpenRouter models");
      return [];
    } finally {
      setLoadingList(null);
    }
  };

  const chooseProvider = async (next: string) => {
    if (next === provider) return;
    setOllamaError("");
    rememberProviderModel(provider, config.model);
    const remembered = readProviderModelMap();
    if (provider === "ollama") {
      setOllamaModels([]);
      setNotInstalled(false);
    }
    let list = listOf(next);
    setModelConfig((c) => ({ ...c, provider: next, model: modelForProvider(next, list, remembered) }));
    if (next === "openrouter" && !lists.openrouter) {
      list = await loadOpenRouter();
      setModelConfig((c) => (c.provider === "openrouter" ? { ...c, model: modelForProvider(next, list, remembered) } : c));
    } else if (next === "builtin-ai" && !lists["builtin-ai"]) {
      try {
        const models = await invoke<{ name: string; status: unknown }[]>("builtin_ai_list_models");
        const names = (Array.isArray(models) ? models : []).map((m) => m.name);
        setLists((l) => ({ ...l, "builtin-ai": names }));
        const available = (models ?? []).find((m) => (m.status as { type?: string } | null)?.type === "available");
        setModelConfig((c) => (c.provider === "builtin-ai" && !c.model && available ? { ...c, model: available.name } : c));
      } catch {
        toast.error("Failed to load Built-in AI models");
      }
    } else if (next === "custom-openai") {
      const c = await loadCustom();
      if (c?.model) setModelConfig((cfg) => (cfg.provider === "custom-openai" ? { ...cfg, model: c.model! } : cfg));
    } else if (next === "ollama") {
      void fetchOllama(true);
    }
  };

  const changeAddress = (text: string) => {
    setAddress(text);
    const cached = cache.current.get(text.trim());
    if (cached) {
      setOllamaModels(cached);
      setFetched(text.trim());
    } else setOllamaModels([]);
  };

  const pullRecommended = async () => {
    const name = RECOMMENDED_OLLAMA_MODEL;
    if (ollamaDownloads.isDownloading(name)) {
      toast.info(`${name} is already downloading`, { description: `Progress: ${Math.round(ollamaDownloads.getProgress(name) ?? 0)}%` });
      return;
    }
    try {
      await invoke("pull_ollama_model", { modelName: name, endpoint: address.trim() || null });
      void fetchOllama(true);
    } catch (e) {
      const message = errorText(e) || String(e);
      if (meansNotInstalled(message)) {
        setNotInstalled(true);
        toast.error("Ollama is not installed", {
          description: "Please download and install Ollama before downloading models.",
          duration: 7000,
          action: { label: "Download", onClick: openDownloadPage },
        });
      } else toast.error(message);
    }
  };

  const removeOllama = (name: string) =>
    void invoke("delete_ollama_model", { modelName: name, endpoint: address.trim() || null }).then(
      () => {
        toast.success(`Model ${name} deleted`);
        void fetchOllama(true);
      },
      (e) => toast.error(errorText(e) || String(e)),
    );

  const openDownloadPage = () =>
    void invoke("open_external_url", { url: OLLAMA_DOWNLOAD_PAGE }).catch((e) => {
      console.error("[SummaryModelSettings] open failed:", e);
      toast.error("The download page could not be opened", { description: `${describeError(e)}. It is at ${OLLAMA_DOWNLOAD_PAGE}` });
    });

  const testCustom = async () => {
    if (!custom.endpoint.trim() || !custom.model.trim()) {
      toast.error("Please enter endpoint URL and model name first");
      return;
    }
    setTesting(true);
    try {
      const answer = await configService.testCustomOpenAIConnection({ endpoint: custom.endpoint.trim(), apiKey: custom.apiKey.trim() || null, model: custom.model.trim() });
      const message = (answer as { message?: unknown } | null)?.message;
      toast.success(typeof message === "string" && message ? message : "Connection successful.");
    } catch (e) {
      toast.error(errorText(e) || String(e));
    } finally {
      if (live.current) setTesting(false);
    }
  };

  const save = async () => {
    const isCustom = provider === "custom-openai";
    if (isCustom) {
      try {
        await configService.saveCustomOpenAIConfig({
          endpoint: custom.endpoint.trim(),
          apiKey: custom.apiKey.trim() || null,
          model: custom.model.trim(),
          maxTokens: wholeOrNone(custom.maxTokens),
          temperature: decimalOrNone(custom.temperature),
          topP: decimalOrNone(custom.topP),
        });
      } catch (e) {
        console.error("[SummaryModelSettings] Failed to save the custom endpoint:", e);
        toast.error(SAVE_CUSTOM_FAILED, { description: customSaveReason(e) });
        return;
      }
    }
    const apiKey = keyText.trim() || null;
    const next: ModelConfig = {
      ...config,
      model: isCustom ? custom.model.trim() : config.model,
      ollamaEndpoint: provider === "ollama" ? address.trim() || null : config.ollamaEndpoint,
      ...(isCustom
        ? {
            customOpenAIEndpoint: custom.endpoint.trim(),
            customOpenAIModel: custom.model.trim(),
            customOpenAIApiKey: custom.apiKey.trim() || null,
            maxTokens: wholeOrNone(custom.maxTokens),
            temperature: decimalOrNone(custom.temperature),
            topP: decimalOrNone(custom.topP),
          }
        : {}),
    };
    setModelConfig(next);
    rememberProviderModel(next.provider, next.model);
    if (needsKey(provider)) updateProviderApiKey(provider, apiKey);
    try {
      await invoke("api_save_model_config", {
        provider: next.provider,
        model: next.model,
        whisperModel: next.whisperModel,
        apiKey: needsKey(provider) ? apiKey : null,
        ollamaEndpoint: next.ollamaEndpoint,
      });
      await invoke("plugin:event|emit", { event: "model-config-updated", payload: { ...next, apiKey: needsKey(provider) ? apiKey : null } }).catch((e) =>
        console.error("[SummaryModelSettings] emit failed:", e),
      );
      toast.success("Model settings saved successfully");
    } catch (e) {
      console.error("[SummaryModelSettings] Failed to save model settings:", e);
      toast.error("Failed to save model settings");
    }
  };

  const host = remoteHost(provider, provider === "ollama" ? address : provider === "custom-openai" ? custom.endpoint : null);
  const label = PROVIDER_LABELS[provider] ?? provider;
  const disabled = saveDisabled({ provider, apiKey: keyText, ollamaAddress: address, fetchedAddress: fetched, customEndpoint: custom.endpoint, customModel: custom.model });
  const pickerOptions = currentList.map((m) => ({ value: m, label: m }));

  const typeKey = (text: string) => {
    setKeyText(text);
    if (text === "") setLocked(false);
  };
  const shake = () => {
    if (!locked) return;
    setShaking(true);
    setTimeout(() => live.current && setShaking(false), LOCK_SHAKE_MS);
  };

  return (
    <>
      <SettingsSection title="Model" description="Which model reads the transcript and writes the outcome.">
        <ChoiceChipsRow
          title="Provider"
          description={providerDescription(provider, device)}
          options={providerChips(provider)}
          value={provider}
          onValueChange={(v) => void chooseProvider(v)}
        />
        {host && <SettingsRow description={<span className="settings-warning">{`Outcomes and Ask send the transcript text to ${host}. The recording stays on this ${device}.`}</span>} />}
        {provider !== "builtin-ai" && provider !== "custom-openai" && (
          <SettingsRow title="Model" control={<RowButton label={config.model || "Choose a model"} onClick={() => setPickerOpen(true)} />} />
        )}
        {provider === "openrouter" && openRouterError && <SettingsRow description={<span className="settings-warning">{openRouterError}</span>} />}
        <ActionRow
          title="Custom endpoint"
          description="Point Brisel at an OpenAI-compatible endpoint you control. Sending a transcript off the device is the one thing that leaves it."
          actionLabel={provider === "custom-openai" ? "Turn off" : "Configure"}
          onAction={() => void chooseProvider(provider === "custom-openai" ? "builtin-ai" : "custom-openai")}
        />
      </SettingsSection>

      {needsKey(provider) && (
        <SettingsSection title={`${label} key`} description={`Kept on this ${device}. It is only used to reach ${label}.`}>
          <SettingsRow
            title="API key"
            control={
              <span className="settings-field">
                <input
                  type={showKey ? "text" : "password"}
                  aria-label="API key"
                  placeholder="Enter your API key"
                  value={keyText}
                  readOnly={locked}
                  onClick={shake}
                  onChange={(e) => typeKey(e.target.value)}
                  className="is-mono"
                />
                {keyText !== "" && (
                  <button
                    type="button"
                    className={`kit-row-button glass${shaking ? " key-lock-shake" : ""}`}
                    aria-label={locked ? "Unlock to edit" : "Lock to prevent editing"}
                    onClick={() => setLocked((l) => !l)}
                  >
                    {locked ? <Lock size={14} /> : <LockOpen size={14} />}
                  </button>
                )}
                <button type="button" className="kit-row-button glass" aria-label={showKey ? "Hide the key" : "Show the key"} onClick={() => setShowKey((s) => !s)}>
                  {showKey ? <EyeOff size={14} /> : <Eye size={14} />}
                </button>
              </span>
            }
          />
        </SettingsSection>
      )}

      {provider === "custom-openai" && (
        <SettingsSection title="Custom endpoint" description="Any server that speaks the OpenAI chat API, on this machine, your network or the internet.">
          <TextFieldRow
            title="Endpoint URL"
            description="Base URL of the OpenAI-compatible API."
            value={custom.endpoint}
            onChange={(v) => setCustom((c) => ({ ...c, endpoint: v }))}
            placeholder="http://localhost:8000/v1"
            type="url"
            mono
          />
          <TextFieldRow title="Model name" description="Model identifier to use for requests." value={custom.model} onChange={(v) => setCustom((c) => ({ ...c, model: v }))} placeholder="gpt-4, llama-3-70b, etc." mono />
          <TextFieldRow title="API key (optional)" value={custom.apiKey} onChange={(v) => setCustom((c) => ({ ...c, apiKey: v }))} placeholder="Leave empty if not required" type="password" />
          <ActionRow title="Advanced options" actionLabel={showAdvanced ? "Hide" : "Show"} onAction={() => setShowAdvanced((s) => !s)} />
          {showAdvanced && (
            <>
              <TextFieldRow title="Max tokens" value={custom.maxTokens} onChange={(v) => setCustom((c) => ({ ...c, maxTokens: v }))} placeholder="e.g., 4096" mono />
              <TextFieldRow title="Temperature" description="0.0 to 2.0." value={custom.temperature} onChange={(v) => setCustom((c) => ({ ...c, temperature: v }))} placeholder="e.g., 0.7" mono />
              <TextFieldRow title="Top P" description="0.0 to 1.0." value={custom.topP} onChange={(v) => setCustom((c) => ({ ...c, topP: v }))} placeholder="e.g., 0.9" mono />
            </>
          )}
          <ActionRow
            title="Test connection"
            description="Sends one short request to the endpoint with this model."
            actionLabel={testing ? "Testing…" : "Test"}
            onAction={() => void testCustom()}
            disabled={testing || !custom.endpoint.trim() || !custom.model.trim()}
          />
        </SettingsSection>
      )}

      {provider === "ollama" && (
        <OllamaSections
          address={address}
          fetched={fetched}
          validity={validity}
          error={ollamaError}
          notInstalled={notInstalled}
          fetching={fetching}
          models={ollamaModels}
          currentModel={config.model}
          isDownloading={ollamaDownloads.isDownloading}
          getProgress={ollamaDownloads.getProgress}
          onAddressChange={changeAddress}
          onFetch={() => void fetchOllama(false)}
          onPullRecommended={() => void pullRecommended()}
          onUse={(name) => setModelConfig((c) => ({ ...c, model: name }))}
          onRemove={removeOllama}
          onOpenDownloadPage={openDownloadPage}
        />
      )}

      {provider === "builtin-ai" && (
        <SettingsSection
          title="Built-in models"
          description={`Downloaded once, then run inside Brisel. The recommended model is listed first and is sized to this ${device}'s memory.`}
        >
          <BuiltInModelsList selected={config.model} onUse={(name) => setModelConfig((c) => ({ ...c, model: name }))} />
        </SettingsSection>
      )}

      <button type="button" className="kit-row-button glass settings-save" onClick={() => void save()} disabled={disabled}>
        Save
      </button>

      <PickerSheet
        title="Model"
        description={loadingList === provider || (provider === "ollama" && fetching) ? "Loading models..." : pickerOptions.length === 0 ? "No models found." : undefined}
        open={pickerOpen}
        onClose={() => setPickerOpen(false)}
        options={pickerOptions}
        selected={[config.model]}
        onChange={([m]) => m && setModelConfig((c) => ({ ...c, model: m }))}
      />
    </>
  );
}

