import { describe, expect, it } from "vitest";
import { clockSeconds, clockText, followClock, type ClockAnchor, type ClockInput } from "../../src/shell/clock";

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

describe("clockSeconds", () => {
  it.each([
    { name: "advances from its anchor while running", clock: { base: 10, at: 1000, running: true }, now: 3500, shown: 12.5 },
    { name: "holds while stopped", clock: { base: 10, at: 1000, running: false }, now: 9000, shown: 10 },
    { name: "never runs backwards when the system clock steps back", clock: { base: 10, at: 5000, running: true }, now: 4000, shown: 10 },
  ])("$name", ({ clock, now, shown }) => {
    expect(clockSeconds(clock, now)).toBe(shown);
  });
});

describe("followClock", () => {
  const input = (activeDuration: number | null, live: boolean, running: boolean): ClockInput => ({ activeDuration, live, running });
  const idle = input(null, false, false);
  const starting = input(null, true, false);
  const at10 = input(10, true, true);
  const paused10 = input(10, true, false);
  // Anchored at 10 s at t = 1000 ms and running: at t = 2600 ms it shows 11.6 s.
  const running: ClockAnchor = { base: 10, at: 1000, running: true };

  it.each([
    { name: "a new take starts at zero before the back end has a figure", clock: { base: 42, at: 0, running: false }, before: idle, after: starting, shown: { base: 0, at: 2600, running: false } },
    { name: "a window reloaded mid-recording starts at the back end's figure", clock: { base: 0, at: 0, running: false }, before: idle, after: at10, shown: { base: 10, at: 2600, running: true } },
    { name: "a new figure wins over the local count", clock: running, before: at10, after: input(11, true, true), shown: { base: 11, at: 2600, running: true } },
    { name: "a pause holds the value shown, not the last figure", clock: running, before: at10, after: paused10, shown: { base: 11.6, at: 2600, running: false } },
    { name: "a stop holds the value shown for the finishing view", clock: running, before: at10, after: idle, shown: { base: 11.6, at: 2600, running: false } },
    { name: "a resume goes on from the held value", clock: { base: 11.6, at: 2600, running: false }, before: paused10, after: at10, shown: { base: 11.6, at: 2600, running: true } },
  ])("$name", ({ clock, before, after, shown }) => {
    expect(followClock(clock, before, after, 2600)).toEqual(shown);
  });

  it("answers the same anchor when nothing moves it", () => {
    expect(followClock(running, at10, at10, 2600)).toBe(running);
  });
});
