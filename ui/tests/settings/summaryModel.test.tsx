// The summary model settings: their rules as tables, then the view against a fake bridge.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { fakeBridge, render, resetPageAroundEachTest, type CommandTable } from "../shell/support";
import {
  addressValidity,
  decimalOrNone,
  meansNotInstalled,
  providerChips,
  remoteHost,
  saveDisabled,
  wholeOrNone,
  type SaveGate,
} from "../../src/settings/models/summaryModel";

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), info: vi.fn(), dismiss: vi.fn() }));
vi.mock("sonner", () => ({ toast: toasts }));
const { ConfigProvider } = await import("../../src/config/ConfigProvider");
const { OllamaDownloadProvider } = await import("../../src/downloads/OllamaDownloadProvider");
const { SummaryModelSettings } = await import("../../src/settings/models/SummaryModelSettings");

describe("rules", () => {
  it.each([
    ["ollama", "", null],
    ["ollama", "http://localhost:11434", null],
    ["ollama", "http://127.0.0.1:11434", null],
    ["ollama", "http://127.8.9.1", null],
    ["ollama", "http://[::1]:11434", null],
    ["ollama", "http://models.localhost:11434", null],
    ["ollama", "http://192.168.1.20:11434", "192.168.1.20"],
    ["ollama", "https://gpu-box.lan", "gpu-box.lan"],
    ["ollama", "gpu-box:11434", null],
    ["custom-openai", "https://llm.example.org/v1", "llm.example.org"],
    ["custom-openai", "http://localhost:8000/v1", null],
    ["claude", "", "Claude (Anthropic)"],
    ["groq", "", "Groq"],
    ["openai", "", "OpenAI"],
    ["openrouter", "", "OpenRouter"],
    ["builtin-ai", "http://192.168.1.20", null],
  ])("%s at %j sends the transcript to %j", (provider, address, host) => {
    expect(remoteHost(provider, address)).toBe(host);
  });

  it.each([
    ["", "none"],
    ["   ", "none"],
    ["http://localhost:11434", "valid"],
    ["https://10.0.0.2", "valid"],
    ["localhost:11434", "invalid"],
    ["ftp://host", "invalid"],
    ["not an address", "invalid"],
  ])("address %j is %s", (text, validity) => expect(addressValidity(text)).toBe(validity));

  const gate: SaveGate = { provider: "claude", apiKey: "k", ollamaAddress: "", fetchedAddress: "", customEndpoint: "", customModel: "" };
  it.each<[string, Partial<SaveGate>, boolean]>([
    ["Claude with a key", {}, false],
    ["Claude with the key emptied", { apiKey: "  " }, true],
    ["Ollama at the fetched address", { provider: "ollama", apiKey: "", ollamaAddress: "http://h:1", fetchedAddress: "http://h:1" }, false],
    ["Ollama address changed, not fetched", { provider: "ollama", apiKey: "", ollamaAddress: "http://h:2", fetchedAddress: "http://h:1" }, true],
    ["custom endpoint without a model", { provider: "custom-openai", apiKey: "", customEndpoint: "http://h/v1", customModel: "" }, true],
    ["custom endpoint complete", { provider: "custom-openai", apiKey: "", customEndpoint: "http://h/v1", customModel: "m" }, false],
    ["built-in", { provider: "builtin-ai", apiKey: "" }, false],
  ])("Save with %s disabled: %s", (_, change, disabled) => expect(saveDisabled({ ...gate, ...change })).toBe(disabled));

  it.each([
    ["Cannot connect to Ollama at http://localhost:11434", true],
    ["connect ECONNREFUSED 127.0.0.1:11434", true],
    ["Ollama CLI not found", true],
    ["ollama is not found or not in PATH", true],
    ["Please check if the Ollama server is running", true],
    ["Connection refused (os error 111)", true],
    ["HTTP 500 from Ollama", false],
    ["model not found", false],
  ])("%j means not installed: %s", (message, expected) => expect(meansNotInstalled(message)).toBe(expected));

  it.each([
    ["0.7", 0.7],
    ["", null],
    [" 1 ", 1],
    ["abc", null],
  ])("decimal %j reads %j", (text, n) => expect(decimalOrNone(text)).toBe(n));

  it.each([
    ["", null],
    ["4096", 4096],
    ["12.9", 12],
  ])("whole number %j reads %j", (text, n) => expect(wholeOrNone(text)).toBe(n));

  it("appends an unknown current provider to the chips, never the custom endpoint", () => {
    expect(providerChips("custom-openai").map((c) => c.label)).toEqual(["Built-in", "Ollama", "Claude", "Groq", "OpenAI", "OpenRouter"]);
    expect(providerChips("mistral").map((c) => c.value).at(-1)).toBe("mistral");
  });
});

// ---- the view ----------------------------------------------------------------------------------

async function advance(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function bridge(stored: Record<string, unknown>, extra: CommandTable = {}) {
  return fakeBridge({
    api_get_model_config: () => stored,
    api_get_transcript_choice: () => null,
    api_get_api_key: (a) => (a.provider === "claude" ? "sk-claude" : null),
    get_recording_preferences: () => null,
    set_language_preference: () => null,
    get_ollama_models: () => [],
    api_save_model_config: () => null,
    "plugin:event|emit": () => null,
    builtin_ai_get_recommended_model: () => "qwen3.5:2b",
    builtin_ai_list_models: () => [{ name: "qwen3.5:2b", display_name: "Qwen 3.5 2B", status: { type: "available" }, size_mb: 1221, context_size: 8192, description: "Fast" }],
    ...extra,
  });
}

async function open() {
  await render(
    <ConfigProvider>
      <OllamaDownloadProvider>
        <SummaryModelSettings />
      </OllamaDownloadProvider>
    </ConfigProvider>,
  );
  await advance();
}

const buttonByText = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement;
const chip = (label: string) => [...document.querySelectorAll('[aria-label="Provider"] [role=radio]')].find((b) => b.textContent === label) as HTMLElement;
const click = async (el: HTMLElement) => {
  act(() => el.click());
  await advance();
};
const input = (label: string) => document.querySelector(`input[aria-label="${label}"]`) as HTMLInputElement;
async function type(el: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await advance();
}
const modelButton = () => [...document.querySelectorAll(".settings-row")].find((r) => r.querySelector(".settings-row-title")?.textContent === "Model")?.querySelector("button");

resetPageAroundEachTest(toasts);

describe("SummaryModelSettings", () => {
  it("Groq's gemma2-9b-it comes back after OpenAI and back", async () => {
    bridge({ provider: "groq", model: "gemma2-9b-it", whisperModel: "large-v3" }, { api_get_api_key: () => null });
    await open();
    expect(modelButton()?.textContent).toBe("gemma2-9b-it");
    await click(chip("OpenAI"));
    expect(modelButton()?.textContent).toBe("gpt-4o");
    await click(chip("Groq"));
    expect(modelButton()?.textContent).toBe("gemma2-9b-it");
  });

  it("a present key starts locked; emptying it unlocks it and disables Save", async () => {
    bridge({ provider: "claude", model: "claude-3-5-sonnet-latest", whisperModel: "large-v3" });
    await open();
    expect(document.body.textContent).toContain("Outcomes and Ask send the transcript text to Claude (Anthropic). The recording stays on this computer.");
    const key = input("API key");
    expect(key.value).toBe("sk-claude");
    expect(key.readOnly).toBe(true);
    const lock = document.querySelector('[aria-label="Unlock to edit"]') as HTMLElement;
    act(() => key.click());
    expect(lock.className).toContain("key-lock-shake");
    await advance(500);
    expect(lock.className).not.toContain("key-lock-shake");
    await click(lock);
    expect(key.readOnly).toBe(false);
    expect(buttonByText("Save").disabled).toBe(false);
    await type(key, "");
    expect(buttonByText("Save").disabled).toBe(true);
    expect(document.querySelector('[aria-label="Lock to prevent editing"]')).toBeNull();
  });

  it("an address without a scheme turns the description to the warning after 500 ms and refuses to fetch", async () => {
    const b = bridge({ provider: "ollama", model: "llama3.2:latest", whisperModel: "large-v3" });
    await open();
    await type(input("Ollama address"), "gpu-box:11434");
    expect(document.body.textContent).not.toContain("The address must start with http:// or https://.");
    await advance(500);
    expect(document.body.textContent).toContain("The address must start with http:// or https://.");
    const before = b.calls("get_ollama_models").length;
    await click(buttonByText("Fetch models"));
    expect(b.calls("get_ollama_models").length).toBe(before);
    expect(toasts.error).toHaveBeenCalledWith("Invalid Ollama endpoint URL. Must start with http:// or https://");
    expect(buttonByText("Save").disabled).toBe(true);

    await type(input("Ollama address"), "http://192.168.1.20:11434");
    expect(document.body.textContent).toContain("Outcomes and Ask send the transcript text to 192.168.1.20.");
  });

  it("a server without models offers the recommended model, pulled at the fetched address", async () => {
    const b = bridge(
      { provider: "ollama", model: "llama3.2:latest", whisperModel: "large-v3", ollamaEndpoint: "http://10.0.0.9:11434" },
      {
        get_ollama_models: () => {
          throw "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.";
        },
        pull_ollama_model: () => null,
      },
    );
    await open();
    expect(document.body.textContent).toContain("No models found. Download a recommended model");
    expect(document.body.textContent).toContain("Using http://10.0.0.9:11434");
    const row = document.querySelector('[data-model-row="gemma3:1b"]')!;
    expect(row.textContent).toContain("~800 MB · recommended");
    await click([...row.querySelectorAll("button")].find((x) => x.textContent === "Download")!);
    expect(b.calls("pull_ollama_model")).toEqual([{ modelName: "gemma3:1b", endpoint: "http://10.0.0.9:11434" }]);
    expect(buttonByText("Save").disabled).toBe(false);
  });

  it("an unreachable Ollama is marked not installed", async () => {
    bridge(
      { provider: "ollama", model: "llama3.2:latest", whisperModel: "large-v3" },
      {
        get_ollama_models: () => {
          throw "Cannot connect to Ollama. Please check if the server is running";
        },
      },
    );
    await open();
    expect(document.body.textContent).toContain("Ollama is not installed or not running");
    expect(buttonByText("Download Ollama")).toBeTruthy();
    // Silent on load: no toast.
    expect(toasts.error).not.toHaveBeenCalled();
  });

  it("a custom endpoint saves its numbers and the model name, then tells the other views", async () => {
    const b = bridge(
      { provider: "custom-openai", model: "x", whisperModel: "large-v3" },
      {
        api_get_custom_openai_config: () => ({ endpoint: "http://localhost:8000/v1", model: "qwen-local", apiKey: null, maxTokens: 512, temperature: null, topP: null }),
        api_save_custom_openai_config: () => null,
      },
    );
    await open();
    expect(input("Model name").value).toBe("qwen-local");
    await click(buttonByText("Show"));
    await type(input("Temperature"), "0.7");
    await type(input("Max tokens"), "");
    await click(buttonByText("Save"));
    expect(b.calls("api_save_custom_openai_config")).toEqual([
      { endpoint: "http://localhost:8000/v1", apiKey: null, model: "qwen-local", maxTokens: null, temperature: 0.7, topP: null },
    ]);
    expect(b.calls("api_save_model_config")).toEqual([{ provider: "custom-openai", model: "qwen-local", whisperModel: "large-v3", apiKey: null, ollamaEndpoint: null }]);
    expect(b.calls("plugin:event|emit")[0]).toMatchObject({ event: "model-config-updated", payload: { provider: "custom-openai", model: "qwen-local" } });
    expect(toasts.success).toHaveBeenCalledWith("Model settings saved successfully");

    await type(input("Model name"), "");
    expect(buttonByText("Save").disabled).toBe(true);
  });

  it("a failed custom save stops before the model configuration", async () => {
    const b = bridge(
      { provider: "custom-openai", model: "x", whisperModel: "large-v3" },
      {
        api_get_custom_openai_config: () => ({ endpoint: "http://localhost:8000/v1", model: "m" }),
        api_save_custom_openai_config: () => {
          throw "Failed to save custom OpenAI configuration: This desktop has no keyring (Secret Service) to keep the key, so it was not saved.";
        },
      },
    );
    await open();
    await click(buttonByText("Save"));
    // The reason follows the title, without the title the command's text repeats.
    expect(toasts.error).toHaveBeenCalledWith("Failed to save custom OpenAI configuration", {
      description: "This desktop has no keyring (Secret Service) to keep the key, so it was not saved.",
    });
    expect(b.calls("api_save_model_config")).toEqual([]);
  });
});
