import { describe, expect, it } from "vitest";
import { clockText, elapsedSeconds } from "../../src/shell/clock";

describe("clockText", () => {
  it.each([
    [0, "00:00"],
    [9.99, "00:09"],
    [59, "00:59"],
    [60, "01:00"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3661, "1:01:01"],
    [36000 + 59 * 60 + 59, "10:59:59"],
    [-5, "00:00"],
    [Number.NaN, "00:00"],
  ])("%s seconds read %s", (seconds, text) => {
    expect(clockText(seconds)).toBe(text);
  });
});

describe("elapsedSeconds", () => {
  it.each([
    { name: "advances from the back end's value while running", base: 10, at: 1000, now: 3500, running: true, shown: 12.5 },
    { name: "holds while paused", base: 10, at: 1000, now: 9000, running: false, shown: 10 },
    { name: "is zero before any duration arrives", base: null, at: 0, now: 5000, running: true, shown: 0 },
    { name: "never runs backwards when the clock steps back", base: 10, at: 5000, now: 4000, running: true, shown: 10 },
  ])("$name", ({ base, at, now, running, shown }) => {
    expect(elapsedSeconds(base, at, now, running)).toBe(shown);
  });
});
