import { act, type ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DownloadNotices, toastId } from "../../src/downloads/DownloadNotices";
import { classifyDownloadError, languageModelSizeText } from "../../src/downloads/downloadErrors";
import { OllamaDownloadProvider, useOllamaDownload } from "../../src/downloads/OllamaDownloadProvider";
import { fakeBridge, removeBridge, render, settle, type Rendered } from "../shell/support";

const toasts = vi.hoisted(() => ({ info: vi.fn(), success: vi.fn(), error: vi.fn(), custom: vi.fn(), dismiss: vi.fn() }));
vi.mock("sonner", async (original) => ({ ...(await original<typeof import("sonner")>()), toast: Object.assign(vi.fn(), toasts) }));

describe("classifyDownloadError", () => {
  it.each([
    ["Connection timeout after HTTP status: 504", "Network error. Check your internet connection."],
    ["Failed to start download", "Network error. Check your internet connection."],
    ["HTTP status: 503", "Server error. The download is temporarily unavailable."],
    ["could not WRITE the model file", "Storage error. Check the free space on this device."],
    ["checksum validation", "The file did not verify. Please retry the download."],
    ["something odd", "something odd"],
  ])("%s", (text, short) => expect(classifyDownloadError(text)).toBe(short));
});

it("language-model size texts", () => {
  expect([languageModelSizeText("gemma3:4b"), languageModelSizeText("gemma3:1b"), languageModelSizeText("other")]).toEqual(["~2.3 GiB", "~1019 MiB", ""]);
});

async function flush() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

describe("download notices", () => {
  let view: Rendered;
  let bridge: ReturnType<typeof fakeBridge>;
  beforeEach(async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    bridge = fakeBridge({});
    view = await render(<DownloadNotices />);
    await flush();
  });
  afterEach(() => {
    view.unmount();
    removeBridge();
    vi.useRealTimers();
    Object.values(toasts).forEach((t) => t.mockReset());
  });

  /** The last toast shown for `model`: its options and its rendered text. */
  async function lastToast(model: string) {
    const call = toasts.custom.mock.calls.filter((c) => c[1].id === toastId(model)).at(-1);
    if (!call) return undefined;
    const shown = await render(call[0]("t") as ReactElement);
    const text = shown.container.textContent;
    const hide = shown.container.querySelector("button");
    return { options: call[1], text, hide, unmount: shown.unmount };
  }

  it("a toast hidden at 40 % stays hidden while downloading and comes back for 3 s when complete", async () => {
    const model = "parakeet-tdt-0.6b-v3-int8";
    bridge.emit("parakeet-model-download-progress", { modelName: model, progress: 40, downloaded_mb: 268, speed_mbps: 12.34, status: "downloading" });
    const first = (await lastToast(model))!;
    expect(first.options).toMatchObject({ position: "top-right", duration: Infinity });
    expect(first.text).toContain("Speech model · Parakeet");
    expect(first.text).toContain("268.0 / 670.0 MB");
    expect(first.text).toContain("12.3 MB/s");
    expect(first.text).toContain("40%");
    act(() => first.hide!.click());
    first.unmount();
    expect(toasts.dismiss).toHaveBeenCalledWith(toastId(model));

    const before = toasts.custom.mock.calls.length;
    bridge.emit("parakeet-model-download-progress", { modelName: model, progress: 70, status: "downloading" });
    expect(toasts.custom.mock.calls.length).toBe(before);

    bridge.emit("parakeet-model-download-complete", { modelName: model });
    const done = (await lastToast(model))!;
    expect(done.options.duration).toBe(3000);
    expect(done.text).toContain("Download complete");
    done.unmount();
    // Hidden no longer: a new download of the model shows at once.
    act(() => void vi.advanceTimersByTime(4000));
    bridge.emit("parakeet-model-download-progress", { modelName: model, progress: 1, status: "downloading" });
    expect(toasts.custom.mock.calls.length).toBe(before + 2);
  });

  it("a language model without a reported total takes the table's; errors are classified", async () => {
    bridge.emit("builtin-ai-download-progress", { model: "gemma3:4b", progress: 10, downloaded_mb: 237.4, status: "downloading" });
    const t = (await lastToast("gemma3:4b"))!;
    expect(t.text).toContain("Language model · gemma3:4b");
    expect(t.text).toContain("237.4 / 2374.0 MiB");
    t.unmount();
    bridge.emit("builtin-ai-download-progress", { model: "gemma3:4b", progress: 12, status: "error", error: "HTTP status: 500" });
    const failed = (await lastToast("gemma3:4b"))!;
    expect(failed.options.duration).toBe(10000);
    expect(failed.text).toContain("Server error. The download is temporarily unavailable.");
    failed.unmount();
  });

  it("a cancelled Parakeet download says so for 5 s", async () => {
    bridge.emit("parakeet-model-download-progress", { modelName: "p", progress: 30, status: "cancelled" });
    const t = (await lastToast("p"))!;
    expect(t.options.duration).toBe(5000);
    expect(t.text).toContain("Download cancelled");
    t.unmount();
  });
});

describe("Ollama downloads", () => {
  afterEach(() => {
    removeBridge();
    Object.values(toasts).forEach((t) => t.mockReset());
  });

  it("tracks a pull's progress and announces its end", async () => {
    const bridge = fakeBridge({});
    let seen: ReturnType<typeof useOllamaDownload> | undefined;
    const Probe = () => ((seen = useOllamaDownload()), null);
    const view = await render(
      <OllamaDownloadProvider>
        <Probe />
      </OllamaDownloadProvider>,
    );
    await settle();
    bridge.emit("ollama-model-download-progress", { modelName: "llama3", progress: 55 });
    expect([seen!.isDownloading("llama3"), seen!.getProgress("llama3")]).toEqual([true, 55]);
    bridge.emit("ollama-model-download-complete", { modelName: "llama3" });
    expect(toasts.success).toHaveBeenCalledWith("Model llama3 downloaded.", { description: "Model is now ready to use", duration: 4000 });
    expect(seen!.isDownloading("llama3")).toBe(false);
    vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.emit("ollama-model-download-error", { modelName: "phi", error: "pull failed" });
    expect(toasts.error).toHaveBeenCalledWith("Download failed: phi", { description: "pull failed", duration: 6000 });
    view.unmount();
    vi.restoreAllMocks();
  });
});
