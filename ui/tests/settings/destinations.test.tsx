// The Send to tab's texts and the destination form's Save gating, and the send-rule options.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render, settle, clickOn as click, typeInto as type } from "../shell/support";

const toastError = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { error: toastError, success: vi.fn() } }));
const { shortUrl, statusText, kindPrefix, ruleOptions, parseEventTypes, abbreviateSecret, testResultLines } = await import(
  "../../src/settings/destinations/destinations"
);
const { DestinationForm } = await import("../../src/settings/destinations/DestinationForm");
const { SendToTab } = await import("../../src/settings/destinations/SendToTab");

const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement;
const input = (label: string) => document.querySelector(`input[aria-label="${label}"]`) as HTMLInputElement;

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  toastError.mockReset();
});
afterEach(() => {
  removeBridge();
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("destination texts", () => {
  it.each([
    ["https://hooks.example.com", "hooks.example.com"],
    ["https://hooks.example.com/", "hooks.example.com"],
    ["https://hooks.example.com/in", "hooks.example.com/in"],
    ["https://hooks.example.com/a/b", "hooks.example.com/a/b"],
    ["https://hooks.example.com/a/b/c/d?x=1", "hooks.example.com/a/…/d"],
    ["not a url", "not a url"],
  ])("shortUrl(%s) is %s", (url, shown) => expect(shortUrl(url)).toBe(shown));

  const d = { url: "https://x.io/hook", send_transcript: false };
  it.each([
    [{ ...d, last_result: null }, "x.io/hook · Outcome"],
    [{ ...d, send_transcript: true, last_result: { ok: true, status: "success" } }, "x.io/hook · Outcome + transcript"],
    [{ ...d, last_result: { ok: false, status: "pending", response_status_code: 502 } }, "x.io/hook · Outcome · last send failed 502, retrying"],
    [{ ...d, last_result: { ok: false, status: "failed", response_status_code: null } }, "x.io/hook · Outcome · last send failed, no more retries"],
  ])("status text %#", (dest, text) => expect(statusText(dest)).toBe(text));

  it.each([
    ["My KAVRIN", false, "Actions become agent tasks · "],
    ["Pipedrive CRM", true, "Webhook, outcome and transcript · "],
    ["pipedrive", false, "Webhook, outcome only · "],
    ["Zapier", true, ""],
  ])("kind prefix of %s", (name, send_transcript, prefix) => expect(kindPrefix({ name, send_transcript })).toBe(prefix));

  it("abbreviates only secrets longer than 20 characters", () => {
    expect(abbreviateSecret("a".repeat(20))).toBe("a".repeat(20));
    expect(abbreviateSecret("0123456789abcdefghijKLMNOPQRS")).toBe("01234567…KLMNOPQRS");
  });

  it("shows the test's code, error or no answer, and the detail in quotes", () => {
    const base = { ok: false, status_code: null, status_text: null, elapsed_ms: 12, error: null, detail: null };
    expect(testResultLines("https://x.io/a", { ...base, ok: true, status_code: 200, status_text: "OK " })).toEqual(["POST x.io/a", "200 OK · 12 ms · sample payload, no real meeting"]);
    expect(testResultLines("https://x.io/a", { ...base, error: "refused", detail: "bad sig" })[1]).toBe("refused · 12 ms · sample payload, no real meeting");
    expect(testResultLines("https://x.io/a", { ...base, detail: "bad sig" }).slice(1)).toEqual(["No answer · 12 ms · sample payload, no real meeting", "“bad sig”"]);
  });

  it("reads unreadable event_types as no events", () => {
    expect(parseEventTypes('["transcription.completed"]')).toEqual(["transcription.completed"]);
    expect(parseEventTypes("transcription.completed")).toEqual([]);
    expect(parseEventTypes('{"a":1}')).toEqual([]);
  });
});

describe("send rule options", () => {
  const a = { id: "a", name: "CRM", url: "", enabled: true, send_transcript: false, auto_tag: "Legal" };
  const b = { id: "b", name: "Slack", url: "", enabled: true, send_transcript: false, auto_tag: "sales" };

  it("lists a vanished auto_tag first and marks it, and notes another destination's tag", () => {
    const { options, selected } = ruleOptions(a, [a, b], ["Sales", "Ops"]);
    expect(options.map((o) => o.label)).toEqual(["Ask each time", "Automatic for Legal", "Automatic for Sales", "Automatic for Ops"]);
    expect(selected).toBe("Legal");
    expect(options[2].note).toBe("Now automatic for Slack. Choosing it moves the rule here.");
    expect(options[3].note).toBe("Sends every Ops meeting as soon as its outcome is written.");
  });

  it("marks the tag as the list spells it, and Ask each time without a rule", () => {
    expect(ruleOptions(b, [a, b], ["Sales"]).selected).toBe("Sales");
    expect(ruleOptions(b, [a, b], ["Sales"]).options).toHaveLength(2);
    expect(ruleOptions({ ...a, auto_tag: null }, [a], []).selected).toBe("");
  });
});

describe("destination form", () => {
  function open(ok = true) {
    const bridge = fakeBridge({
      api_generate_webhook_secret: () => "s".repeat(40),
      api_test_destination: () => ({ ok, status_code: ok ? 200 : 401, status_text: ok ? "OK" : "Unauthorized", elapsed_ms: 5, error: null, detail: null }),
      api_create_destination: () => ({}),
    });
    const onSaved = vi.fn();
    return { bridge, onSaved, rendered: render(<DestinationForm open initialName="Kavrin" onClose={() => {}} onSaved={onSaved} />) };
  }

  it("saves only after a passed test, and a URL change after it disables Save again", async () => {
    const { bridge, onSaved, rendered } = open();
    await rendered;
    await settle();
    expect(button("Save destination").disabled).toBe(true);
    expect(button("Send a test payload").disabled).toBe(true);
    await type(input("URL"), " https://x.io/hook ");
    await click(button("Send a test payload"));
    expect(bridge.calls("api_test_destination")[0]).toEqual({ url: "https://x.io/hook", secret: "s".repeat(40), sendTranscript: false, sendConsent: true });
    expect(button("Test passed · send again")).toBeTruthy();
    expect(button("Save destination").disabled).toBe(false);

    await type(input("URL"), "https://x.io/other");
    expect(button("Send a test payload")).toBeTruthy();
    expect(button("Save destination").disabled).toBe(true);

    await click(button("Send a test payload"));
    await click(button("Save destination"));
    expect(bridge.calls("api_create_destination")[0]).toMatchObject({ name: "Kavrin", url: "https://x.io/other" });
    expect(onSaved).toHaveBeenCalled();
  });

  it("keeps Save disabled for a blank name or a failed test", async () => {
    const { rendered } = open(false);
    await rendered;
    await settle();
    await type(input("URL"), "https://x.io/hook");
    await click(button("Send a test payload"));
    expect(button("Test failed · try again")).toBeTruthy();
    expect(document.querySelector(".destination-test-result")?.textContent).toContain("401 Unauthorized · 5 ms");
    expect(button("Save destination").disabled).toBe(true);

    (await rendered).unmount();
    document.body.innerHTML = "";
    removeBridge();
    await open(true).rendered;
    await settle();
    await type(input("Name"), "   ");
    await type(input("URL"), "https://x.io/hook");
    await click(button("Send a test payload"));
    expect(button("Test passed · send again")).toBeTruthy();
    expect(button("Save destination").disabled).toBe(true);
  });
});

describe("Send to tab", () => {
  it("offers Kavrin only while none is connected, and a refused switch tells and reloads", async () => {
    const rows = [{ id: "k", name: "Kavrin", url: "https://k.io/a/b/c", enabled: true, send_transcript: false, last_result: { ok: false, status: "pending", response_status_code: 502 } }];
    const bridge = fakeBridge({ api_list_destinations: () => structuredClone(rows), api_toggle_webhook: () => Promise.reject("locked") });
    await render(<SendToTab />);
    await settle();
    expect(document.body.textContent).toContain("Actions become agent tasks · k.io/a/…/c · Outcome · last send failed 502, retrying");
    expect(document.body.textContent).not.toContain("Connect with Kavrin");
    await click(document.querySelector("[role=switch]")!);
    expect(bridge.calls("api_toggle_webhook")).toEqual([{ id: "k", enabled: false }]);
    expect(toastError).toHaveBeenCalledWith("Could not switch Kavrin");
    expect(document.querySelector("[role=switch]")?.getAttribute("aria-checked")).toBe("true");
  });

  it("shows the empty state and opens the form named Kavrin from its row", async () => {
    fakeBridge({ api_list_destinations: () => [], api_generate_webhook_secret: () => "abc" });
    await render(<SendToTab />);
    await settle();
    expect(document.body.textContent).toContain("No apps connected.");
    await click(button("Connect with Kavrin"));
    expect(input("Name").value).toBe("Kavrin");
  });
});
