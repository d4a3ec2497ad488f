import { describe, expect, it, vi } from "vitest";
import { createSessionService } from "../../src/sessions/sessionService";

function fakeInvoke(answers: Record<string, unknown>) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    const a = answers[cmd];
    if (a instanceof Error) throw a;
    return a;
  }) as unknown as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  return { invoke, calls };
}

describe("sessionService.writeOutcome", () => {
  it("resolves the outcome language from the session's line texts", async () => {
    const { invoke, calls } = fakeInvoke({
      api_get_session: { id: "m1", lines: [{ id: "l1", t: 0, text: "Hej" }, { id: "l2", t: 1, text: "med dig" }] },
      api_write_outcome: { process_id: "p" },
    });
    const resolveForWrite = vi.fn(async () => "da");
    await createSessionService(invoke, { resolveForWrite }).writeOutcome("m1");
    expect(resolveForWrite).toHaveBeenCalledWith("m1", ["Hej", "med dig"]);
    expect(calls.at(-1)).toEqual(["api_write_outcome", { meetingId: "m1", summaryLanguage: "da" }]);
  });

  it("writes with no language when the session cannot be read, and passes the write failure on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { invoke, calls } = fakeInvoke({
      api_get_session: new Error("Failed to load the session: gone"),
      api_write_outcome: new Error("There is no transcript to write an outcome from yet"),
    });
    await expect(createSessionService(invoke, { resolveForWrite: async () => "en" }).writeOutcome("m1")).rejects.toThrow("There is no transcript");
    expect(calls.at(-1)).toEqual(["api_write_outcome", { meetingId: "m1", summaryLanguage: null }]);
    expect(warn.mock.calls[0][0]).toBe("Summary language unavailable; the model follows the transcript:");
    warn.mockRestore();
  });
});
