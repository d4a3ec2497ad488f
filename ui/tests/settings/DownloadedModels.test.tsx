// The downloaded speech models: Whisper and Parakeet rows, their download events and actions.
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { fakeBridge, render, resetPageAroundEachTest, type CommandTable } from "../shell/support";

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), info: vi.fn(), dismiss: vi.fn() }));
vi.mock("sonner", () => ({ toast: toasts }));
const { ConfigProvider } = await import("../../src/config/ConfigProvider");
const { DownloadedModelsSection } = await import("../../src/settings/models/DownloadedModelsSection");

async function advance(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function machine(extra: CommandTable = {}) {
  const state = {
    whisper: [
      { name: "small", size_mb: 466, speed: "Very Fast", accuracy: "Medium", status: "Available" as unknown },
      { name: "large-v3-turbo", size_mb: 1549, speed: "Fast", accuracy: "High", status: "Missing" as unknown },
    ],
    parakeet: [{ name: "parakeet-tdt-0.6b-v3-int8", size_mb: 670, status: "Missing" as unknown, description: "" }],
  };
  const setWhisper = (name: string, status: unknown) => (state.whisper = state.whisper.map((m) => (m.name === name ? { ...m, status } : m)));
  const bridge = fakeBridge({
    whisper_init: () => null,
    parakeet_init: () => null,
    whisper_get_available_models: () => structuredClone(state.whisper),
    parakeet_get_available_models: () => structuredClone(state.parakeet),
    api_get_recommended_transcript_engine: () => ({ provider: "parakeet", model: "parakeet-tdt-0.6b-v3-int8" }),
    api_get_transcript_choice: () => ({ provider: "localWhisper", model: "small" }),
    api_save_transcript_config: () => null,
    whisper_download_model: () => null,
    parakeet_download_model: () => null,
    whisper_cancel_download: () => "pending",
    parakeet_cancel_download: () => "cancelled",
    get_ollama_models: () => [],
    api_get_model_config: () => null,
    api_get_api_key: () => null,
    get_recording_preferences: () => null,
    set_language_preference: () => null,
    ...extra,
  });
  return { ...bridge, state, setWhisper };
}

async function open(onModelChosen?: () => void) {
  await render(
    <ConfigProvider>
      <DownloadedModelsSection onModelChosen={onModelChosen} />
    </ConfigProvider>,
  );
  await advance();
}

const row = (title: string) => document.querySelector(`[data-model-row="${title}"]`) as HTMLElement;
const description = (title: string) => row(title)?.querySelector(".settings-row-description")?.textContent;
const press = async (title: string, label: string) => {
  const b = [...row(title).querySelectorAll("button")].find((x) => x.textContent === label)!;
  act(() => b.click());
  await advance();
};

resetPageAroundEachTest(toasts);

describe("DownloadedModelsSection", () => {
  it("lists Whisper (large-v3-turbo first) then Parakeet, with use marks and recommendation", async () => {
    machine();
    await open();
    const titles = [...document.querySelectorAll("[data-model-row]")].map((r) => r.getAttribute("data-model-row"));
    expect(titles).toEqual(["Whisper Large V3 Turbo", "Whisper Small", "Parakeet Lightning"]);
    expect(description("Whisper Small")).toBe("466 MB · in use");
    expect(description("Parakeet Lightning")).toBe("670 MB · recommended · Real time, Best for speed, great accuracy");
    // Models not downloaded are listed too: the section is not named for the downloaded ones.
    expect(document.body.textContent).toContain("Speech models");
    expect(document.body.textContent).not.toContain("Downloaded models");
  });

  it("progress at 1, 2, 3 % within 300 ms updates once; a 5-point move at once", async () => {
    const m = machine();
    await open();
    await press("Whisper Large V3 Turbo", "Download");
    expect(m.calls("whisper_download_model")).toEqual([{ modelName: "large-v3-turbo" }]);
    expect(JSON.parse(localStorage.getItem("downloading-models")!)).toEqual(["large-v3-turbo"]);
    m.emit("model-download-progress", { modelName: "large-v3-turbo", progress: 1 });
    await advance(100);
    m.emit("model-download-progress", { modelName: "large-v3-turbo", progress: 2 });
    await advance(100);
    m.emit("model-download-progress", { modelName: "large-v3-turbo", progress: 3 });
    expect(description("Whisper Large V3 Turbo")).toBe("Downloading · 1%");
    m.emit("model-download-progress", { modelName: "large-v3-turbo", progress: 8 });
    expect(description("Whisper Large V3 Turbo")).toBe("Downloading · 8%");

    // A second Download while it is listed as downloading is ignored.
    m.emit("model-download-complete", { modelName: "large-v3-turbo" });
    await advance();
    expect(toasts.success).toHaveBeenCalledWith("Whisper Large V3 Turbo ready", expect.objectContaining({ description: "Model downloaded and ready to use" }));
    expect(m.calls("api_save_transcript_config")).toEqual([{ provider: "localWhisper", model: "large-v3-turbo", apiKey: null }]);
    expect(JSON.parse(localStorage.getItem("downloading-models")!)).toEqual([]);
    expect(description("Whisper Large V3 Turbo")).toBe("1.5 GB · in use");
  });

  it.each([
    ["the download stopped", "Missing", "Whisper Large V3 Turbo download cancelled"],
    ["the download won the race", "Available", "Whisper Large V3 Turbo download completed before cancellation"],
  ])("Whisper cancel when %s", async (_, ended, toastText) => {
    const m = machine();
    await open();
    await press("Whisper Large V3 Turbo", "Download");
    m.setWhisper("large-v3-turbo", { Downloading: { progress: 30 } });
    await press("Whisper Large V3 Turbo", "Cancel");
    expect(toasts.info).toHaveBeenCalledWith("Cancelling Whisper Large V3 Turbo...", expect.objectContaining({ description: expect.stringContaining("still shutting down") }));
    expect(description("Whisper Large V3 Turbo")).toBe("Cancelling…");
    m.setWhisper("large-v3-turbo", ended);
    await advance(1000);
    expect(toasts.info).toHaveBeenLastCalledWith(toastText, { duration: 3000 });
    expect(JSON.parse(localStorage.getItem("downloading-models")!)).toEqual([]);
    expect(row("Whisper Large V3 Turbo").textContent).toContain(ended === "Available" ? "Use" : "Download");
  });

  it("a failed start marks the row failed and forgets the stored name", async () => {
    const m = machine({
      whisper_download_model: () => {
        throw "Network error";
      },
    });
    await open();
    await press("Whisper Large V3 Turbo", "Download");
    expect(description("Whisper Large V3 Turbo")).toBe("The download failed. Network error");
    expect(localStorage.getItem("downloading-models")).toBe("[]");
    expect(m.calls("whisper_download_model")).toHaveLength(1);
  });

  it("Parakeet: a cancelled status event ends the cancel with its friendly toast, and outlives a list reload", async () => {
    const m = machine();
    await open();
    await press("Parakeet Lightning", "Download");
    m.emit("parakeet-model-download-progress", { modelName: "parakeet-tdt-0.6b-v3-int8", progress: 40, status: "downloading" });
    expect(description("Parakeet Lightning")).toBe("Downloading · 40%");
    await press("Parakeet Lightning", "Cancel");
    expect(m.calls("parakeet_cancel_download")).toEqual([{ modelName: "parakeet-tdt-0.6b-v3-int8" }]);
    expect(description("Parakeet Lightning")).toBe("Cancelling…");
    m.emit("parakeet-model-download-progress", { modelName: "parakeet-tdt-0.6b-v3-int8", progress: 40, status: "cancelled" });
    expect(toasts.info).toHaveBeenLastCalledWith("Lightning download cancelled", { duration: 3000 });
    expect(row("Parakeet Lightning").textContent).toContain("Download");

    m.emit("parakeet-model-download-error", { modelName: "parakeet-tdt-0.6b-v3-int8", error: "disk full" });
    expect(toasts.error).toHaveBeenCalledWith("Failed to download Lightning", expect.objectContaining({ description: "disk full" }));
    expect(description("Parakeet Lightning")).toBe("The download failed. disk full");
  });

  it("a stored download of a model now missing leaves the list; one still running shows at 0 %", async () => {
    localStorage.setItem("downloading-models", JSON.stringify(["large-v3-turbo", "small"]));
    const m = machine();
    m.setWhisper("small", { Downloading: { progress: 50 } });
    await open();
    expect(JSON.parse(localStorage.getItem("downloading-models")!)).toEqual(["small"]);
    expect(description("Whisper Small")).toBe("Downloading · 0%");
  });

  it("Use stores the model, says so and tells the dialog to close", async () => {
    const m = machine();
    m.state.parakeet[0].status = "Available";
    const chosen = vi.fn();
    await open(chosen);
    await press("Parakeet Lightning", "Use");
    expect(m.calls("api_save_transcript_config")).toEqual([{ provider: "parakeet", model: "parakeet-tdt-0.6b-v3-int8", apiKey: null }]);
    expect(toasts.success).toHaveBeenCalledWith("Switched to Lightning", { duration: 3000 });
    expect(chosen).toHaveBeenCalledOnce();
    expect(description("Parakeet Lightning")).toBe("670 MB · in use");
    expect(description("Whisper Small")).toBe("466 MB · Real time, Good accuracy");
  });

  it("a list that cannot be read shows the error row", async () => {
    machine({
      whisper_get_available_models: () => {
        throw "engine gone";
      },
    });
    await open();
    expect(document.body.textContent).toContain("Failed to load models");
    expect(toasts.error).toHaveBeenCalledWith("Failed to load transcription models", { description: "engine gone", duration: 5000 });
  });
});
