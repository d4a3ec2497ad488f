import { toast } from "sonner";
import { describe, expect, it } from "vitest";
import {
  fallingBehindDescription,
  MICROPHONE_TOAST_ID,
  queueTimeText,
  showMicBack,
  showMicLost,
  showMicSwitched,
} from "../../../src/recording/state/notices";

describe("the microphone's notice", () => {
  it.each([
    ["back", showMicBack],
    ["switched", showMicSwitched],
  ])("a %s notice after the gone one says only its own words", (_, show) => {
    showMicLost({ device_name: "USB mic" });
    show({ device_name: "USB mic" });
    const shown = toast.getToasts().filter((t) => t.id === MICROPHONE_TOAST_ID);
    expect(shown).toHaveLength(1);
    expect(shown[0]).toMatchObject({ title: expect.stringContaining("USB mic") });
    expect((shown[0] as { description?: unknown }).description).toBeUndefined();
    toast.dismiss(MICROPHONE_TOAST_ID);
  });
});

describe("falling-behind estimate", () => {
  it.each([
    [89, "89s"],
    [90, "2 min"],
    [89.4, "89s"],
    [0, "0s"],
    [150, "3 min"],
    [600, "10 min"],
    [Number.NaN, "0s"],
    [-5, "0s"],
  ])("%s s reads %s", (seconds, text) => {
    expect(queueTimeText(seconds)).toBe(text);
  });

  it("names the model, and Parakeet only when it is suggested", () => {
    expect(fallingBehindDescription({ model: "large-v3", est_seconds: 89, suggest_provider: null })).toBe(
      "large-v3 is too heavy for this computer to keep up live. The queue needs about 89s to clear.",
    );
    expect(fallingBehindDescription({ model: "large-v3", est_seconds: 90, suggest_provider: "parakeet" })).toBe(
      "large-v3 is too heavy for this computer to keep up live. The queue needs about 2 min to clear. Parakeet keeps up on CPU-only machines.",
    );
  });
});
