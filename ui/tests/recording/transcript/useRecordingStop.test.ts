import { afterEach, describe, expect, it } from "vitest";
import { registerStopHandler } from "../../../src/recording/transcript/useRecordingStop";

const removers: (() => void)[] = [];
afterEach(() => removers.splice(0).forEach((r) => r()));

describe("window.handleRecordingStop", () => {
  it("goes to the instance mounted last, falls back when it unmounts, and is removed with the last one", async () => {
    const calls: string[] = [];
    removers.push(registerStopHandler(async (save) => void calls.push(`watcher:${save}`)));
    const home = registerStopHandler(async (save) => void calls.push(`home:${save}`));
    await window.handleRecordingStop!();
    home();
    await window.handleRecordingStop!(false);
    expect(calls).toEqual(["home:true", "watcher:false"]);
    removers.pop()!();
    expect(window.handleRecordingStop).toBeUndefined();
  });

  it("a call while one runs joins it", async () => {
    let runs = 0;
    let release!: () => void;
    removers.push(
      registerStopHandler(async () => {
        runs++;
        await new Promise<void>((r) => (release = r));
      }),
    );
    const first = window.handleRecordingStop!();
    const second = window.handleRecordingStop!();
    release();
    await Promise.all([first, second]);
    expect(runs).toBe(1);
    const third = window.handleRecordingStop!();
    release();
    await third;
    expect(runs).toBe(2);
  });
});
