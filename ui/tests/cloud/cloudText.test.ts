import { describe, expect, it } from "vitest";
import { classifyCloudFailure, cloudErrorText, cloudFailureNotice, cloudPhase, cloudPhaseText, fraction } from "../../src/cloud/cloudText";

describe("classifyCloudFailure", () => {
  it.each([
    ["", "other"],
    [null, "other"],
    ["Something odd happened", "other"],
    ["Your session has expired", "sign_in_required"],
    ["Session expired", "sign_in_required"],
    ["Not signed in", "sign_in_required"],
    ["Please sign in again to continue", "sign_in_required"],
    ["SIGN_IN_REQUIRED", "sign_in_required"],
    ["The service answered 426: upgrade_required", "upgrade_required"],
    ["This app is too old", "upgrade_required"],
    ["The cloud is full for today", "capacity"],
    ["The service asked us to wait 30 s", "rate_limited"],
    ["HTTP 429", "rate_limited"],
    ["Rate-limit reached", "rate_limited"],
    ["Too Many Requests", "rate_limited"],
    ["Service unavailable (503)", "capacity"],
    ["Please try again in a few minutes", "capacity"],
    ["Connection reset by peer", "offline"],
    ["Request timed out", "offline"],
    ["DNS lookup failed", "offline"],
  ])("%j is %s", (text, kind) => expect(classifyCloudFailure(text)).toBe(kind));

  it("gives each kind a notice that keeps the recording", () => {
    expect(cloudFailureNotice("session expired")).toEqual({
      title: "Sign in to use Brisel Cloud.",
      body: "Your recording is kept. Sign in again, then it can be written up.",
      primary: { action: "sign_in", label: "Sign in" },
    });
    expect(cloudFailureNotice("app is too old").primary).toBeNull();
    for (const text of ["429", "503", "offline", "x", "426", "not signed in"]) expect(cloudFailureNotice(text).body).toMatch(/^Your recording is kept\./);
  });

  it("reads errors of any shape as text", () => {
    expect([cloudErrorText("a"), cloudErrorText(new Error("b")), cloudErrorText({ message: "c" }), cloudErrorText(42)]).toEqual(["a", "b", "c", "42"]);
  });
});

describe("cloudPhase", () => {
  const p = (uploadFraction: number | null, transcribedSeconds: number | null, durationSeconds: number | null, transcriptArrived = false) => ({
    uploadFraction,
    transcribedSeconds,
    durationSeconds,
    transcriptArrived,
  });
  it.each([
    [p(0.5, 0, 600), "uploading"],
    [p(1, 0, 600), "transcribing"],
    [p(null, 0, null, true), "transcribing"],
    [p(1, 300, 600), "transcribing"],
    [p(1, 598.9, 600), "transcribing"],
    [p(1, 599, 600), "writing"],
    [p(1, 10, 0), "transcribing"],
  ])("%j is %s", (progress, phase) => expect(cloudPhase(progress)).toBe(phase));

  it("shows the upload's percentage while sending", () => {
    expect(cloudPhaseText("uploading", fraction(42, 100))).toBe("Sending the recording 42%");
    expect(cloudPhaseText("uploading", fraction(5, 0))).toBe("Sending the recording…");
    expect(cloudPhaseText("transcribing", 0.5)).toBe("Listening back in the cloud…");
    expect([fraction(150, 100), fraction(-1, 100), fraction(1, null)]).toEqual([1, 0, null]);
  });
});
