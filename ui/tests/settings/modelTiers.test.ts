// The Models card's tiers, statuses and the model rows' texts.
import { describe, expect, it } from "vitest";
import {
  builtinRowStatus,
  cardStatus,
  currentTier,
  danishStatus,
  speechRowStatus,
  startFailureText,
  tierSizeText,
  transcriberTiers,
  writerTiers,
} from "../../src/settings/models/modelTiers";
import {
  builtinProgressNote,
  mibSizeText,
  modelRowSpec,
  parakeetDetail,
  parakeetTitle,
  progressUpdates,
  whisperDetail,
  whisperTitle,
  type ModelRowInput,
} from "../../src/settings/models/modelRows";

const brief = (tiers: ReturnType<typeof transcriberTiers>) =>
  Object.fromEntries(Object.entries(tiers).map(([k, t]) => [k, `${t!.provider}:${t!.model} ${t!.name} ${t!.sizeMb}`]));

describe("transcriber tiers", () => {
  it.each([
    [{ provider: "localWhisper", model: "large-v3" }, false, { standard: "localWhisper:large-v3 Whisper large-v3 2951" }],
    [
      { provider: "localWhisper", model: "small-q5_1" },
      false,
      { standard: "localWhisper:small-q5_1 Whisper small 181", large: "localWhisper:large-v3-turbo-q5_0 Whisper large-v3-turbo, compact 547" },
    ],
    [
      { provider: "localWhisper", model: "large-v3-turbo" },
      false,
      { standard: "localWhisper:large-v3-turbo Whisper large-v3-turbo 1549", large: "localWhisper:large-v3 Whisper large-v3 2951" },
    ],
    // Off the ladder: its own name, size 0, no Large.
    [{ provider: "localWhisper", model: "base" }, false, { standard: "localWhisper:base base 0" }],
    [
      { provider: "parakeet", model: "parakeet-tdt-0.6b-v3-int8" },
      true,
      {
        standard: "parakeet:parakeet-tdt-0.6b-v3-int8 Parakeet 670",
        large: "localWhisper:large-v3-turbo-q5_0 Whisper large-v3-turbo, compact 547",
        danish: "tolmar:tolmar-v5-tiny tolmar, Danish only 770",
      },
    ],
  ])("%j (Danish %s)", (recommended, danish, expected) => {
    expect(brief(transcriberTiers(recommended, danish))).toEqual(expected);
  });
});

describe("writer tiers", () => {
  it.each([
    ["gemma3:4b", { standard: "builtin-ai:gemma3:4b gemma3:4b 2374" }],
    ["qwen3.5:2b", { standard: "builtin-ai:qwen3.5:2b Qwen 3.5 2B 1221", large: "builtin-ai:qwen3.5:4b Qwen 3.5 4B 2614" }],
    ["gemma3:1b", { standard: "builtin-ai:gemma3:1b Gemma 3 1B 1019", large: "builtin-ai:qwen3.5:2b Qwen 3.5 2B 1221" }],
    ["qwen3.5:4b", { standard: "builtin-ai:qwen3.5:4b Qwen 3.5 4B 2614" }],
  ])("%s", (recommended, expected) => {
    expect(brief(writerTiers(recommended))).toEqual(expected);
  });

  it("current tier tests Danish, then Large, then Standard; an unmatched setting has none", () => {
    const tiers = transcriberTiers({ provider: "parakeet", model: "p" }, true);
    expect(currentTier(tiers, { provider: "tolmar", model: "tolmar-v5-tiny" })).toBe("danish");
    expect(currentTier(tiers, { provider: "localWhisper", model: "large-v3-turbo-q5_0" })).toBe("large");
    expect(currentTier(tiers, { provider: "parakeet", model: "p" })).toBe("standard");
    expect(currentTier(tiers, { provider: "localWhisper", model: "p" })).toBeNull();
  });

  it.each([
    [547, "547 MB"],
    [999.6, "1000 MB"],
    [1000, "1.0 GB"],
    [2374, "2.4 GB"],
  ])("size %s reads %s", (mb, text) => expect(tierSizeText(mb)).toBe(text));
});

describe("status mapping", () => {
  it.each([
    ["Available", "available", "ready"],
    ["Missing", "missing", "missing"],
    [{ Downloading: { progress: 42 } }, "downloading", "downloading"],
    [{ Error: "disk full" }, "error", "error"],
    [{ Corrupted: { file_size: 1, expected_min_size: 2 } }, "corrupted", "error"],
    [null, "error", "error"],
  ])("speech %j", (status, row, card) => {
    expect(speechRowStatus(status).kind).toBe(row);
    expect(cardStatus(speechRowStatus(status)).kind).toBe(card);
  });

  it.each([
    [{ type: "available" }, "ready"],
    [{ type: "downloading", progress: 7 }, "downloading"],
    [{ type: "error" }, "error"],
    [{ type: "corrupted" }, "error"],
    [{ type: "not_downloaded" }, "missing"],
  ])("built-in %j", (status, card) => expect(cardStatus(builtinRowStatus(status)).kind).toBe(card));

  it("a model not found is missing; Danish reads installed, then the download's progress", () => {
    expect(cardStatus(undefined)).toEqual({ kind: "missing" });
    expect(danishStatus(true, { downloading: true, progress: 5 })).toEqual({ kind: "ready" });
    expect(danishStatus(false, { downloading: true, progress: 30 })).toEqual({ kind: "downloading", progress: 30 });
    expect(danishStatus(false, { downloading: false, progress: 0 })).toEqual({ kind: "missing" });
    expect(danishStatus(false, null)).toEqual({ kind: "missing" });
  });

  it.each([
    ['{"code":"disk","message":"Not enough space"}', "Not enough space"],
    ["plain failure", "plain failure"],
    ['{"code":"x"}', '{"code":"x"}'],
    [new Error('{"message":"from an Error"}'), "from an Error"],
  ])("a failed start %j is described as %s", (error, text) => expect(startFailureText(error)).toBe(text));
});

describe("modelRowSpec", () => {
  const base: Omit<ModelRowInput, "status"> = { sizeLabel: "547 MB", detail: "Real time, Good accuracy" };
  it.each<[string, ModelRowInput, string, string[], boolean]>([
    ["available in use", { ...base, status: { kind: "available" }, inUse: true, recommended: true }, "547 MB · in use", ["Remove"], false],
    ["available recommended", { ...base, status: { kind: "available" }, recommended: true }, "547 MB · recommended · Real time, Good accuracy", ["Use", "Remove"], false],
    ["available plain", { ...base, status: { kind: "available" } }, "547 MB · Real time, Good accuracy", ["Use", "Remove"], false],
    ["missing", { ...base, status: { kind: "missing" }, recommended: true }, "547 MB · recommended · Real time, Good accuracy", ["Download"], false],
    ["downloading", { ...base, status: { kind: "downloading", progress: 41.6 }, note: "1.0 of 2.0 MiB" }, "Downloading · 42% · 1.0 of 2.0 MiB", ["Cancel"], false],
    ["downloading, not cancellable", { ...base, status: { kind: "downloading", progress: 3 }, cancellable: false }, "Downloading · 3%", [], false],
    ["cancelling", { ...base, status: { kind: "downloading", progress: 50 }, cancelling: true }, "Cancelling…", [], false],
    ["error with text", { ...base, status: { kind: "error", error: "Network error." } }, "The download failed. Network error.", ["Retry"], true],
    ["error bare", { ...base, status: { kind: "error" } }, "The download failed.", ["Retry"], true],
    ["corrupted", { ...base, status: { kind: "corrupted" } }, "The file is damaged. Remove it or download it again.", ["Remove", "Download again"], true],
  ])("%s", (_, input, description, actions, warning) => {
    const spec = modelRowSpec(input);
    expect(spec.description).toBe(description);
    expect(spec.actions).toEqual(actions);
    expect(spec.warning).toBe(warning);
  });
});

describe("row titles and details", () => {
  it.each([
    ["small", "Very Fast", "Medium", "Whisper Small", "Real time, Good accuracy"],
    ["medium-q5_0", "Medium", "High", "Whisper Medium", "Moderate speed, Professional quality, optimized"],
    ["large-v3-q5_0", "Slow", "High", "Whisper Large V3 Compressed", "Slower processing, Most accurate, optimized"],
    ["large-v3-turbo", "Fast", "High", "Whisper Large V3 Turbo", "Fast processing, Best accuracy with speed"],
    ["large-v3-turbo-q5_0", "Fast", "High", "Whisper large-v3-turbo-q5_0", "Fast processing, Best accuracy with speed, optimized"],
    ["tiny-q4_0", "Very Fast", "Low", "Whisper tiny-q4_0", "Real time, Fastest option, ultra fast"],
    ["small-q5_1", "Very Fast", "Medium", "Whisper small-q5_1", "Real time, Good accuracy"],
    ["medium", "Medium", "Medium", "Whisper medium", "Moderate speed, Balanced quality"],
  ])("Whisper %s", (name, speed, accuracy, title, detail) => {
    expect(whisperTitle(name)).toBe(title);
    expect(whisperDetail({ name, speed, accuracy })).toBe(detail);
  });

  it.each([
    ["parakeet-tdt-0.6b-v3-int8", "", "Parakeet Lightning", "Real time, Best for speed, great accuracy"],
    ["parakeet-tdt-0.6b-v2-int8", "", "Parakeet Compact", "Real time, Smaller size"],
    ["parakeet-tdt-0.6b-v3-fp32", "", "Parakeet Precise", "20x real-time, Higher accuracy"],
    ["parakeet-other", "Fast • small • odd", "Parakeet parakeet-other", "Fast, small • odd"],
  ])("Parakeet %s", (name, description, title, detail) => {
    expect(parakeetTitle(name)).toBe(title);
    expect(parakeetDetail({ name, description })).toBe(detail);
  });

  it.each([
    [0, ""],
    [800, "~800 MiB"],
    [1023.4, "~1023 MiB"],
    [1221, "~1.2 GiB"],
  ])("built-in size %s reads %j", (mb, text) => expect(mibSizeText(mb)).toBe(text));

  it.each([
    [{ downloadedMb: 512, totalMb: 1221, speedMbps: 4.25 }, "512.0 of 1221.0 MiB · 4.3 MiB/s"],
    [{ downloadedMb: 512, totalMb: 0, speedMbps: 2 }, "2.0 MiB/s"],
    [{ downloadedMb: 5, totalMb: 10, speedMbps: 0 }, "5.0 of 10.0 MiB"],
  ])("built-in note %j", (p, text) => expect(builtinProgressNote(p)).toBe(text));
});

describe("progress throttle", () => {
  it("1, 2, 3 % within 300 ms update once; a 5-point move or 300 ms later updates at once", () => {
    let last: { at: number; progress: number } | undefined;
    let updates = 0;
    for (const [at, p] of [
      [0, 1],
      [100, 2],
      [200, 3],
    ]) {
      if (progressUpdates(last, at, p)) {
        updates++;
        last = { at, progress: p };
      }
    }
    expect(updates).toBe(1);
    expect(progressUpdates(last, 250, 6)).toBe(true);
    expect(progressUpdates(last, 299, 5)).toBe(false);
    expect(progressUpdates(last, 300, 2)).toBe(true);
  });
});
