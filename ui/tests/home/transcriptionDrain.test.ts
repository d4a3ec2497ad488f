import { describe, expect, it } from "vitest";
import { AUTO_LANGUAGES, languageList, specificLanguagesByName } from "../../src/home/languageList";
import { EMPTY_DRAIN, drainActive, drainReducer, drainToast, type DrainEvent } from "../../src/home/transcriptionDrain";
import { lowestDownloadPercent } from "../../src/home/useSpeechModelDownloads";

describe("transcription drain", () => {
  it("keeps the largest total and the last useful average", () => {
    const events: DrainEvent[] = [
      { type: "progress", chunks_completed: 1, chunks_queued: 5, avg_chunk_ms: 300 },
      { type: "progress", chunks_completed: 2, chunks_queued: 3, avg_chunk_ms: 0 },
      { type: "queue-complete", total_chunks: 4 },
      { type: "progress", chunks_completed: "x", chunks_queued: null, avg_chunk_ms: null },
    ];
    expect(events.reduce(drainReducer, EMPTY_DRAIN)).toEqual({ completed: 2, total: 5, avgChunkMs: 300, skipping: false });
  });

  it.each<[string, number | null, number, boolean]>([
    ["stopping", null, 0, true],
    ["processing", 2, 5, true],
    ["processing", 5, 5, false],
    ["processing", 0, 0, true],
    ["saving", 1, 5, false],
    ["recording", 1, 5, false],
  ])("%s with %s of %s done: active %s", (status, completed, total, active) =>
    expect(drainActive(status as never, { ...EMPTY_DRAIN, completed, total })).toBe(active),
  );

  it.each([
    [{ pending_chunks: 0, audio_saved: true }, "skipped", null],
    [{}, "stalled", null],
    [
      { pending_chunks: 1, audio_saved: true },
      "skipped",
      { title: "Skipped 1 untranscribed segment", description: "Re-transcribe the recording from the meeting to fill them in." },
    ],
    [
      { pending_chunks: 3, audio_saved: false },
      "stalled",
      { title: "Gave up on 3 untranscribed segments", description: "The audio was not kept, so they can't be recovered." },
    ],
  ] as const)("toast for %o after %s", (outcome, kind, toast) => expect(drainToast(outcome, kind)).toEqual(toast));
});

describe("languageList", () => {
  it("lists the two automatic entries and Whisper's languages without Cantonese, in Whisper's order", () => {
    expect(languageList.slice(0, 2)).toEqual(AUTO_LANGUAGES);
    expect(languageList).toHaveLength(101);
    expect(languageList.slice(2, 5).map((l) => l.code)).toEqual(["en", "zh", "de"]);
    expect(languageList.slice(-3).map((l) => l.name)).toEqual(["Bashkir", "Javanese", "Sundanese"]);
    expect(languageList.find((l) => l.code === "yue")).toBeUndefined();
    expect(new Set(languageList.map((l) => l.code)).size).toBe(101);
    const names = Object.fromEntries(languageList.map((l) => [l.code, l.name]));
    expect([names.haw, names.jw, names.ht, names.nn, names.my]).toEqual(["Hawaiian", "Javanese", "Haitian Creole", "Norwegian Nynorsk", "Myanmar"]);
  });

  it("sorts the specific languages by name for the default-language list", () => {
    const sorted = specificLanguagesByName();
    expect(sorted).toHaveLength(99);
    expect(sorted[0].name).toBe("Afrikaans");
    expect(sorted.some((l) => l.code.startsWith("auto"))).toBe(false);
  });
});

describe("download card percentage", () => {
  it.each([
    [{}, null],
    [{ base: 100 }, 99],
    [{ base: 40, small: 80 }, 40],
    [{ base: -5 }, 0],
  ])("%o → %s", (downloads, percent) => expect(lowestDownloadPercent(downloads)).toBe(percent));
});
