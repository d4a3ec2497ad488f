// The built-in models list: order, progress notes from the download events, and the download's end.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render, settle, type CommandTable } from "../shell/support";

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), info: vi.fn(), dismiss: vi.fn() }));
vi.mock("sonner", () => ({ toast: toasts }));
const { BuiltInModelsList } = await import("../../src/settings/models/BuiltInModelsList");

function bridge(extra: CommandTable = {}) {
  const state = {
    models: [
      { name: "gemma3:1b", display_name: "Gemma 3 1B", status: { type: "available" }, size_mb: 1019, context_size: 8192, description: "Small" },
      { name: "qwen3.5:2b", display_name: "", status: { type: "not_downloaded" }, size_mb: 1221, context_size: 32768, description: "Balanced" },
    ],
  };
  const b = fakeBridge({
    builtin_ai_get_recommended_model: () => "qwen3.5:2b",
    builtin_ai_list_models: () => structuredClone(state.models),
    builtin_ai_download_model: () => new Promise(() => {}),
    ...extra,
  });
  return { ...b, state };
}

const rows = () => [...document.querySelectorAll("[data-model-row]")].map((r) => r.getAttribute("data-model-row"));
const description = (title: string) => document.querySelector(`[data-model-row="${title}"] .settings-row-description`)?.textContent;
const press = async (title: string, label: string) => {
  const b = [...document.querySelector(`[data-model-row="${title}"]`)!.querySelectorAll("button")].find((x) => x.textContent === label)!;
  act(() => b.click());
  await settle();
};

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  Object.values(toasts).forEach((f) => f.mockReset());
});
afterEach(() => {
  removeBridge();
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("BuiltInModelsList", () => {
  it("lists the recommended model first, picks the first available one when none is chosen, and follows a download", async () => {
    const b = bridge();
    const onUse = vi.fn();
    await render(<BuiltInModelsList selected="" onUse={onUse} />);
    await settle();
    expect(rows()).toEqual(["qwen3.5:2b", "Gemma 3 1B"]);
    expect(onUse).toHaveBeenCalledWith("gemma3:1b");
    expect(description("qwen3.5:2b")).toBe("~1.2 GiB · recommended · Balanced, 32768 tokens");

    await press("qwen3.5:2b", "Download");
    expect(b.calls("builtin_ai_download_model")).toEqual([{ modelName: "qwen3.5:2b" }]);
    b.emit("builtin-ai-download-progress", { model: "qwen3.5:2b", progress: 41.7, downloaded_mb: 512, total_mb: 1221, speed_mbps: 4.25, status: "downloading" });
    expect(description("qwen3.5:2b")).toBe("Downloading · 42% · 512.0 of 1221.0 MiB · 4.3 MiB/s");

    b.state.models[1].status = { type: "available" };
    b.emit("builtin-ai-download-progress", { model: "qwen3.5:2b", progress: 100, status: "completed" });
    await settle();
    expect(toasts.success).toHaveBeenCalledWith("Model qwen3.5:2b downloaded successfully");
    expect(description("qwen3.5:2b")).toBe("~1.2 GiB · recommended · Balanced, 32768 tokens");
    expect([...document.querySelectorAll('[data-model-row="qwen3.5:2b"] button')].map((x) => x.textContent)).toEqual(["Use", "Remove"]);
  });

  it("a cancelled download's failure is not told; any other is, and an error event marks the row", async () => {
    let fail = "CANCELLED: Download cancelled by user";
    const b = bridge({
      builtin_ai_download_model: () => {
        throw fail;
      },
    });
    await render(<BuiltInModelsList selected="gemma3:1b" onUse={() => {}} />);
    await settle();
    await press("qwen3.5:2b", "Download");
    expect(toasts.error).not.toHaveBeenCalled();
    // The cancel's own event ends the mark.
    expect(description("qwen3.5:2b")).toBe("Downloading · 0%");
    b.emit("builtin-ai-download-progress", { model: "qwen3.5:2b", progress: 0, status: "cancelled" });
    await settle();
    fail = "disk full";
    await press("qwen3.5:2b", "Download");
    expect(toasts.error).toHaveBeenCalledWith("Failed to download qwen3.5:2b");
    b.emit("builtin-ai-download-progress", { model: "qwen3.5:2b", status: "error", error: "disk" });
    expect(description("qwen3.5:2b")).toBe("The download failed.");
    expect(description("Gemma 3 1B")).toBe("~1019 MiB · in use");
  });
});
