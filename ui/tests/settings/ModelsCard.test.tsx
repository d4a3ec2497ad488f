// The Models card against a bridge whose model lists change as downloads start and end.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { fakeBridge, render, resetPageAroundEachTest, type CommandTable } from "../shell/support";

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), dismiss: vi.fn() }));
vi.mock("sonner", () => ({ toast: toasts }));
const { ConfigProvider } = await import("../../src/config/ConfigProvider");
const { ModelsCard } = await import("../../src/settings/models/ModelsCard");

/** Lets promises and timers (faked) run for `ms`. */
async function advance(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

type Builtin = { name: string; status: { type: string; progress?: number } };

function machine(extra: CommandTable = {}) {
  const state = {
    builtin: [
      { name: "qwen3.5:2b", status: { type: "available" } },
      { name: "qwen3.5:4b", status: { type: "not_downloaded" } },
    ] as Builtin[],
    modelConfig: { provider: "builtin-ai", model: "qwen3.5:2b", whisperModel: "small", ollamaEndpoint: null },
  };
  const downloads = new Map<string, { resolve(v: unknown): void; reject(e: unknown): void }>();
  const setBuiltin = (name: string, status: Builtin["status"]) => (state.builtin = state.builtin.map((m) => (m.name === name ? { ...m, status } : m)));
  const bridge = fakeBridge({
    api_get_recommended_transcript_engine: () => ({ provider: "localWhisper", model: "small-q5_1" }),
    builtin_ai_get_recommended_model: () => "qwen3.5:2b",
    api_get_model_config: () => state.modelConfig,
    api_get_transcript_choice: () => ({ provider: "localWhisper", model: "small-q5_1" }),
    tolmar_status: () => ({ installed: false, missing: ["x"] }),
    tolmar_download_progress: () => ({ downloading: false, progress: 0 }),
    api_cloud_status: () => ({ signedIn: false }),
    whisper_init: () => null,
    whisper_get_available_models: () => [
      { name: "small-q5_1", status: "Available" },
      { name: "large-v3-turbo-q5_0", status: "Missing" },
    ],
    parakeet_get_available_models: () => [],
    builtin_ai_list_models: () => structuredClone(state.builtin),
    // Like the back end: the command answers when the download ends, and a cancel ends it.
    builtin_ai_download_model: (a) => {
      setBuiltin(a.modelName as string, { type: "downloading", progress: 0 });
      return new Promise((resolve, reject) => downloads.set(a.modelName as string, { resolve, reject }));
    },
    builtin_ai_cancel_download: (a) => {
      setBuiltin(a.modelName as string, { type: "not_downloaded" });
      downloads.get(a.modelName as string)?.reject("CANCELLED: Download cancelled by user");
    },
    api_save_model_config: (a) => void (state.modelConfig = a as typeof state.modelConfig),
    "plugin:event|emit": () => null,
    get_ollama_models: () => [],
    api_get_api_key: () => null,
    get_recording_preferences: () => null,
    set_language_preference: () => null,
    ...extra,
  });
  return { ...bridge, state, setBuiltin };
}

async function open() {
  await render(
    <ConfigProvider>
      <ModelsCard />
    </ConfigProvider>,
  );
  await advance();
}

const picker = (role: string) => document.querySelector(`[data-role="${role}"]`)!;
const selected = (role: string) => picker(role).querySelector("[aria-checked=true]")?.textContent;
const line = (role: string, tier: string) => picker(role).querySelector(`[data-tier="${tier}"]`)?.textContent;
const segment = (role: string, label: string) => [...picker(role).querySelectorAll("[role=radio]")].find((b) => b.textContent === label) as HTMLElement;
const button = (role: string, label: string) => [...picker(role).querySelectorAll("button")].find((b) => b.textContent === label) as HTMLElement | undefined;
const click = async (el: HTMLElement) => {
  act(() => el.click());
  await advance();
};

resetPageAroundEachTest(toasts);

describe("ModelsCard", () => {
  it("keeps the old writer in use while Large downloads, then switches and says so", async () => {
    const m = machine();
    await open();
    expect(selected("Writer")).toBe("Standard");
    expect(line("Writer", "large")).toBe("Large Qwen 3.5 4B · 2.6 GB · Downloads when you choose it");

    await click(segment("Writer", "Large"));
    expect(m.calls("builtin_ai_download_model")).toEqual([{ modelName: "qwen3.5:4b" }]);
    expect(selected("Writer")).toBe("Standard");
    expect(m.calls("api_save_model_config")).toEqual([]);

    m.setBuiltin("qwen3.5:4b", { type: "downloading", progress: 40 });
    await advance(1000);
    expect(line("Writer", "large")).toContain("· Downloading 40%");
    expect(selected("Writer")).toBe("Standard");

    m.setBuiltin("qwen3.5:4b", { type: "available" });
    await advance(1000);
    const record = { provider: "builtin-ai", model: "qwen3.5:4b", whisperModel: "small", apiKey: null, ollamaEndpoint: null };
    expect(m.calls("api_save_model_config")).toEqual([record]);
    expect(m.calls("plugin:event|emit")).toEqual([{ event: "model-config-updated", payload: record }]);
    expect(toasts.success).toHaveBeenCalledWith("Qwen 3.5 4B is ready and in use", expect.objectContaining({ duration: 3000 }));
    expect(selected("Writer")).toBe("Large");
    expect(picker("Writer").textContent).toContain("Needs about 6 GB of free memory.");

    // Nothing downloads and nothing is pending: the refresh stops.
    const reads = m.calls("builtin_ai_list_models").length;
    await advance(5000);
    expect(m.calls("builtin_ai_list_models").length).toBe(reads);
  });

  it("cancelling a pending Large leaves the current tier and the line drops the download", async () => {
    const m = machine();
    await open();
    await click(segment("Writer", "Large"));
    await advance(1000);
    await click(button("Writer", "Cancel the download")!);
    expect(m.calls("builtin_ai_cancel_download")).toEqual([{ modelName: "qwen3.5:4b" }]);
    expect(selected("Writer")).toBe("Standard");
    expect(line("Writer", "large")).toContain("Downloads when you choose it");
    expect(button("Writer", "Cancel the download")).toBeUndefined();
    expect(m.calls("api_save_model_config")).toEqual([]);

    // Chosen again, the cancelled download's late end says nothing.
    await click(segment("Writer", "Large"));
    await advance(1000);
    expect(toasts.error).not.toHaveBeenCalled();
    expect(line("Writer", "large")).toContain("· Downloading 0%");
  });

  it("a ready tier switches at once; a failed start is described by its JSON message", async () => {
    const m = machine({
      whisper_download_model: () => {
        throw '{"code":"storage","message":"No space left for the model"}';
      },
      api_save_transcript_config: () => null,
    });
    await open();
    expect(selected("Transcriber")).toBe("Standard");
    await click(segment("Transcriber", "Large"));
    expect(toasts.error).toHaveBeenCalledWith("Whisper large-v3-turbo, compact could not be downloaded", expect.objectContaining({ description: "No space left for the model" }));
    expect(selected("Transcriber")).toBe("Standard");
    expect(m.calls("api_save_transcript_config")).toEqual([]);

    // Danish is offered only when installed or signed in: here neither.
    expect(segment("Transcriber", "Danish")).toBeUndefined();
  });

  it("a download that fails while pending keeps the earlier model", async () => {
    const m = machine();
    await open();
    await click(segment("Writer", "Large"));
    m.setBuiltin("qwen3.5:4b", { type: "error" });
    await advance(1000);
    expect(toasts.error).toHaveBeenCalledWith("Qwen 3.5 4B could not be downloaded", expect.objectContaining({ description: "The earlier model is still in use." }));
    expect(selected("Writer")).toBe("Standard");
    expect(m.calls("api_save_model_config")).toEqual([]);
  });

  it("with the stored transcriber unreadable, marks no tier in use and says why", async () => {
    machine({ api_get_transcript_choice: () => Promise.reject("database is locked") });
    await open();
    expect(selected("Transcriber")).toBeUndefined();
    expect(selected("Writer")).toBe("Standard");
    expect(document.querySelector('[role="alert"]')?.textContent).toBe("The transcription settings could not be read: database is locked");
  });

  it("a signed-in cloud account offers the Danish tier", async () => {
    machine({ api_cloud_status: () => ({ signedIn: true }) });
    await open();
    expect(line("Transcriber", "danish")).toBe("Danish tolmar, Danish only · 770 MB · Downloads when you choose it");
  });
});
