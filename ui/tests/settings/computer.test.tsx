// The Computer tab's local API rows, send rules and event webhooks, against a fake back end.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render, settle, type CommandTable, clickOn as click, typeInto as type } from "../shell/support";

const toastError = vi.hoisted(() => vi.fn());
const toastSuccess = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { error: toastError, success: toastSuccess } }));
const { LocalApiSections } = await import("../../src/settings/computer/LocalApiSections");
const { SendRulesCard } = await import("../../src/settings/computer/SendRulesCard");
const { WebhooksCard } = await import("../../src/settings/computer/WebhooksCard");
const { parsePort } = await import("../../src/settings/computer/localApi");

const buttons = (label: string) => [...document.querySelectorAll("button")].filter((b) => b.textContent === label) as HTMLButtonElement[];
const button = (label: string) => buttons(label)[0];
const input = (label: string) => document.querySelector(`input[aria-label="${label}"]`) as HTMLInputElement;
const text = () => document.body.textContent ?? "";

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  toastError.mockReset();
  toastSuccess.mockReset();
});
afterEach(() => {
  removeBridge();
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("local API", () => {
  function api(status: Record<string, unknown>, extra: CommandTable = {}) {
    const state = { enabled: false, running: false, port: 4757, has_api_key: false, key_created_at: null, ...status };
    return fakeBridge({
      api_get_local_api_status: () => ({ ...state }),
      api_enable_local_api: () => {
        const fresh = !state.has_api_key;
        Object.assign(state, { enabled: true, running: true, has_api_key: true, key_created_at: "2026-12-01T10:05:00Z" });
        return fresh ? "tok-123" : null;
      },
      api_set_local_api_port: (a) => void (state.port = a.port as number),
      write_clipboard_text: () => null,
      ...extra,
    });
  }

  it.each([
    ["80", null],
    ["70000", null],
    ["4757.5", null],
    ["", null],
    ["4758", 4758],
  ])("port text %j reads as %j", (t, port) => expect(parsePort(t)).toBe(port));

  it("sends only a port in range, and Save is off while the text is the current port", async () => {
    const bridge = api({ enabled: true, running: true });
    await render(<LocalApiSections />);
    await settle();
    expect(button("Save").disabled).toBe(true);
    for (const bad of ["80", "70000", "4757.5"]) {
      await type(input("Port"), bad);
      await click(button("Save"));
    }
    expect(toastError.mock.calls.map((c) => c[0])).toEqual(Array(3).fill("Port must be a number between 1024 and 65535"));
    expect(bridge.calls("api_set_local_api_port")).toEqual([]);
    await type(input("Port"), "4758");
    await click(button("Save"));
    expect(bridge.calls("api_set_local_api_port")).toEqual([{ port: 4758 }]);
    expect(toastSuccess).toHaveBeenCalledWith("Port updated");
    expect(button("Save").disabled).toBe(true);
  });

  it("shows a new token once and puts it on the clipboard; an existing key shows none", async () => {
    const bridge = api({});
    await render(<LocalApiSections />);
    await settle();
    await click(document.querySelector("[role=switch]")!);
    expect(text()).toContain("New token · shown once");
    expect(text()).toContain("tok-123");
    expect(bridge.calls("write_clipboard_text")).toEqual([{ text: "tok-123" }]);

    document.body.innerHTML = "";
    removeBridge();
    api({ has_api_key: true, key_created_at: "2026-12-01T10:05:00Z" });
    await render(<LocalApiSections />);
    await settle();
    await click(document.querySelector("[role=switch]")!);
    expect(text()).not.toContain("New token");
    expect(text()).toMatch(/Active since .+\. Send it as "Authorization: Bearer <token>"/);
  });

  it("tells an enabled server that is not running", async () => {
    api({ enabled: true, running: false });
    await render(<LocalApiSections />);
    await settle();
    expect(text()).toContain("On, but not listening. Check that the port is free.");
  });
});

describe("send rules", () => {
  it("moves a tag from one destination to the other", async () => {
    const rows = [
      { id: "a", name: "CRM", url: "https://a.io/x", enabled: true, send_transcript: false, auto_tag: null as string | null },
      { id: "b", name: "Slack", url: "https://b.io/y", enabled: true, send_transcript: false, auto_tag: "Sales" as string | null },
    ];
    const bridge = fakeBridge({
      api_list_destinations: () => structuredClone(rows),
      api_list_tags: () => [{ name: "Sales" }],
      api_set_destination_rule: (a) => {
        for (const r of rows) if (r.auto_tag?.toLowerCase() === String(a.tag).toLowerCase()) r.auto_tag = null;
        rows.find((r) => r.id === a.id)!.auto_tag = a.tag as string | null;
      },
    });
    await render(<SendRulesCard />);
    await settle();
    expect(buttons("Ask each time")).toHaveLength(1);
    await click(button("Ask each time"));
    expect(text()).toContain("Now automatic for Slack. Choosing it moves the rule here.");
    const option = [...document.querySelectorAll("[role=dialog] button")].find((b) => b.textContent?.startsWith("Automatic for Sales"))!;
    await click(option);
    expect(bridge.calls("api_set_destination_rule")).toEqual([{ id: "a", tag: "Sales" }]);
    const rowButtons = [...document.querySelectorAll(".settings-row-control button")].map((b) => b.textContent);
    expect(rowButtons.slice(0, 2)).toEqual(["Automatic for Sales", "Ask each time"]);
  });
});

describe("event webhooks", () => {
  const hook = { id: "w1", url: "https://h.io/webhooks/brisel", description: null, event_types: "not json", payload_mode: "full_content", enabled: true, secret: "sec" };

  it("shows no chips for unreadable event types, and its edit dialog asks for one", async () => {
    const bridge = fakeBridge({ api_list_webhooks: () => [hook], api_update_webhook: () => ({}) });
    await render(<WebhooksCard />);
    await settle();
    expect([...document.querySelectorAll(".webhook-chips .chip")].map((c) => c.textContent)).toEqual(["Full content"]);
    await click(button("More"));
    await click(button("Edit"));
    const box = document.querySelector("[role=dialog] input[type=checkbox]") as HTMLInputElement;
    expect(box.checked).toBe(false);
    await click(button("Save changes"));
    expect(toastError).toHaveBeenCalledWith("Select at least one event type");
    expect(bridge.calls("api_update_webhook")).toEqual([]);
    await click(box);
    await click(button("Save changes"));
    expect(bridge.calls("api_update_webhook")).toEqual([{ id: "w1", url: hook.url, description: null, eventTypes: ["transcription.completed"], payloadMode: "full_content" }]);
  });

  it.each([
    [false, true, false],
    [true, false, true],
  ])("where the desktop's keyring is %s, says so before the form: %s", async (keyring, said, addable) => {
    fakeBridge({ api_list_webhooks: () => [], get_desktop_support: () => ({ tray: true, keyring }) });
    await render(<WebhooksCard />);
    await settle();
    const note = document.querySelector("[data-webhooks=no-keyring]");
    expect(note !== null).toBe(said);
    if (said) expect(note?.textContent).toContain("Webhooks need a keyring");
    expect(button("Add").disabled).toBe(!addable);
  });

  it("retries a failed delivery from the history", async () => {
    const deliveries = [
      { id: "d1", event_type: "transcription.completed", status: "failed", last_error: "HTTP 500", attempt_count: 5, max_attempts: 5, response_status_code: 500, updated_at: "2026-12-01T10:05:00Z" },
      { id: "d2", event_type: "test.ping", status: "success", last_error: null, attempt_count: 1, max_attempts: 5, response_status_code: null, updated_at: "2026-12-01T10:06:00Z" },
    ];
    const bridge = fakeBridge({
      api_list_webhooks: () => [{ ...hook, event_types: '["transcription.completed"]' }],
      api_list_webhook_deliveries: () => ({ deliveries: structuredClone(deliveries) }),
      api_retry_webhook_delivery: () => void (deliveries[0].status = "pending"),
    });
    await render(<WebhooksCard />);
    await settle();
    await click(button("More"));
    await click(button("Delivery history"));
    expect(bridge.calls("api_list_webhook_deliveries")).toEqual([{ webhookId: "w1", limit: 50, offset: 0 }]);
    const cells = [...document.querySelectorAll(".delivery-table tbody tr")].map((r) => [...r.querySelectorAll("td")].slice(0, 4).map((c) => c.textContent));
    expect(cells).toEqual([
      ["transcription.completed", "failed", "5/5", "500"],
      ["test.ping", "success", "1/5", "—"],
    ]);
    expect(buttons("Retry")).toHaveLength(1);
    await click(button("Retry"));
    expect(bridge.calls("api_retry_webhook_delivery")).toEqual([{ deliveryId: "d1" }]);
    expect(toastSuccess).toHaveBeenCalledWith("Retry queued");
    expect(buttons("Retry")).toHaveLength(0);
  });
});
