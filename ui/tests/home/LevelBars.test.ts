import { describe, expect, it } from "vitest";
import { barScale } from "../../src/home/LevelBars";

describe("barScale", () => {
  const bar = { period: 1.1, delay: 0.22 };
  it.each([
    ["at rest before its delay", 0.1, 0.35],
    ["low at the start of its swing", 0.22, 0.3],
    ["half way up after half a period", 0.22 + 0.55, 0.65],
    ["at the top after one period", 0.22 + 1.1, 1],
    ["back down after two periods", 0.22 + 2.2, 0.3],
  ])("is %s", (_, seconds, scale) => {
    expect(barScale(bar, seconds)).toBeCloseTo(scale, 5);
  });
});
