import { describe, expect, it, vi } from "vitest";
import { cloudStage, followRetranscription } from "../../src/processing/processingApi";

describe("cloudStage", () => {
  it.each([
    [{ transcribedUntil: 599, audioDuration: 600 }, false, "writing"],
    [{ transcribedUntil: 598, audioDuration: 600 }, false, "transcribing"],
    [{ transcribedUntil: 0, audioDuration: 600 }, true, "transcribing"],
    [{ transcribedUntil: 0, audioDuration: 600 }, false, "uploading"],
    [{ transcribedUntil: null, audioDuration: null }, false, "uploading"],
    [null, false, "uploading"],
  ])("%j (transcribed before: %s) is %s", (info, before, stage) => expect(cloudStage(info, before)).toBe(stage));
});

describe("followRetranscription", () => {
  it("removes a listener whose registration completes after the stop", async () => {
    const removed = vi.fn();
    let register!: (stop: () => void) => void;
    const listen = vi.fn(() => new Promise<() => void>((r) => (register = r))) as never;
    const stop = followRetranscription("m", { complete: () => {} }, listen);
    stop();
    register(removed);
    await Promise.resolve();
    expect(removed).toHaveBeenCalledOnce();
  });

  it("takes both spellings of the meeting id and of the percentage", () => {
    const handlers = new Map<string, (e: { payload: unknown }) => void>();
    const listen = vi.fn(async (name: string, h: (e: { payload: unknown }) => void) => {
      handlers.set(name, h);
      return () => {};
    }) as never;
    const progress = vi.fn();
    followRetranscription("m", { progress }, listen);
    handlers.get("retranscription-progress")!({ payload: { meeting_id: "m", stage: "transcribing", progressPercentage: 45, message: "..." } });
    handlers.get("retranscription-progress")!({ payload: { meetingId: "n", stage: "x", progress_percentage: 1 } });
    expect(progress.mock.calls).toEqual([[{ stage: "transcribing", progressPercentage: 45, message: "..." }]]);
  });
});
