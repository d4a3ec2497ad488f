import { describe, expect, it } from "vitest";
import { TranscriptBuffer, type TranscriptUpdate } from "../../../src/recording/transcript/transcriptBuffer";

const update = (sequence_id: number | undefined, text: string, chunk_start_time?: number): TranscriptUpdate => ({
  text,
  timestamp: "00:00",
  sequence_id,
  chunk_start_time,
});

const texts = (b: TranscriptBuffer) => b.transcripts.map((l) => l.text);

describe("TranscriptBuffer", () => {
  it("orders one burst of 2, 1, 3 by audio time, then sequence id", () => {
    const b = new TranscriptBuffer();
    b.receive(update(2, "b", 5), 0);
    b.receive(update(1, "a", 5), 1);
    b.receive(update(3, "c", 2), 2);
    expect(b.process(12)).toBe(true);
    expect(texts(b)).toEqual(["c", "a", "b"]);
  });

  it("shows each sequence id once: the first one received wins, pending or shown", () => {
    const b = new TranscriptBuffer();
    b.receive(update(1, "first", 0), 0);
    expect(b.receive(update(1, "pending copy", 0), 1)).toBe(false);
    b.process(20);
    b.receive(update(1, "late correction", 0), 30);
    expect(b.process(50)).toBe(false);
    expect(texts(b)).toEqual(["first"]);
  });

  it("never shows a line without a sequence id", () => {
    const b = new TranscriptBuffer();
    expect(b.receive(update(undefined, "lost", 0), 0)).toBe(false);
    expect(b.process(20)).toBe(false);
    expect(b.transcripts).toEqual([]);
  });

  it("takes lines past a gap too, and keeps the list in audio order across batches", () => {
    const b = new TranscriptBuffer();
    b.receive(update(3, "third", 6), 0);
    b.process(200);
    b.receive(update(1, "first", 0), 210);
    b.receive(update(2, "second", 3), 211);
    b.process(230, true);
    expect(texts(b)).toEqual(["first", "second", "third"]);
  });

  it("keeps the arrival counter after a clear, so ids stay unique", () => {
    const b = new TranscriptBuffer();
    b.receive(update(1, "a"), 7);
    b.process(20);
    const firstId = b.transcripts[0].id;
    b.clear();
    b.receive(update(2, "b"), 7);
    b.process(20);
    expect(b.transcripts.map((l) => l.id)).toEqual(["7-1"]);
    expect(firstId).toBe("7-0");
  });
});
