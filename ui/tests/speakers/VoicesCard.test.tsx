import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render as renderRoot, settle, type CommandTable, type Rendered } from "../shell/support";

// Every root is unmounted before the document is cleared, so no late commit finds its nodes gone.
const mounted: Rendered[] = [];
const render = async (node: Parameters<typeof renderRoot>[0]) => {
  const r = await renderRoot(node);
  mounted.push(r);
  return r;
};

const toastError = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { error: toastError } }));
const { VoicesCard } = await import("../../src/speakers/VoicesCard");

const voice = (id: string, name: string, named: boolean) => ({ id, name, named, lines: 3, share: 0.5, sessions: 2 });
const buttons = () => [...document.querySelectorAll(".voices-card .settings-row button")].map((b) => b.textContent);
const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement | undefined;

/** Settles until `ready` holds (the page's chains of calls take a varying number of turns under load). */
async function until(ready: () => boolean) {
  for (let i = 0; i < 50 && !ready(); i++) await settle();
}

let named: Record<string, string>;
function bridgeWith(extra: CommandTable) {
  return fakeBridge({
    api_get_session_voices: () => [voice("s1", named.s1 ?? "Speaker 1", !!named.s1), voice("s2", "Speaker 2", false)],
    api_list_voices: () => [voice("s1", "Speaker 1", false)],
    api_name_voice: (a) => {
      if (a.speakerId === "speaker-me") throw 'The "Me" voice keeps its name';
      named[a.speakerId as string] = a.name as string;
      return "ok";
    },
    ...extra,
  });
}

beforeEach(() => {
  named = {};
  toastError.mockReset();
});
afterEach(() => {
  for (const r of mounted.splice(0)) r.unmount();
  removeBridge();
  document.body.innerHTML = "";
});

describe("voices card", () => {
  it("offers the invitees' first names in list order and names a voice with one press", async () => {
    const bridge = bridgeWith({
      api_get_calendar_attendee_suggestions: () => ({ attendees: [{ name: "Ben Ortiz" }] }),
      api_get_microsoft_calendar_attendee_suggestions: () => ({ attendees: [{ name: "Cleo", email: "c@x" }] }),
    });
    await render(<VoicesCard meetingId="m1" />);
    await until(() => buttons().length === 2 && !buttons().includes("Name…"));
    expect(document.querySelector(".settings-description")?.textContent).toMatch(/^Two voices were separated/);
    expect(buttons()).toEqual(["Name Ben", "Name Cleo"]);
    act(() => button("Name Ben")!.click());
    await until(() => buttons()[0] === "Clear");
    expect(bridge.calls("api_name_voice")).toEqual([{ speakerId: "s1", name: "Ben" }]);
    // Loaded again: Ben is named now and Cleo moves up to the next unnamed voice.
    expect(buttons()).toEqual(["Clear", "Name Cleo"]);
  });

  it("shows Name… when the calendars fail, and the sheet saves only more than blanks", async () => {
    const bridge = bridgeWith({
      api_get_calendar_attendee_suggestions: () => {
        throw "not connected";
      },
      api_get_microsoft_calendar_attendee_suggestions: () => null,
    });
    await render(<VoicesCard meetingId="m1" />);
    await until(() => buttons().length === 2);
    expect(buttons()).toEqual(["Name…", "Name…"]);
    act(() => button("Name…")!.click());
    await settle();
    const field = document.querySelector<HTMLInputElement>('input[aria-label="Name"]')!;
    const type = (value: string) =>
      act(() => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, value);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
    type("   ");
    expect(button("Save")!.disabled).toBe(true);
    act(() => field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
    expect(bridge.calls("api_name_voice")).toEqual([]);
    type(" Dana ");
    act(() => button("Save")!.click());
    await until(() => buttons()[0] === "Clear");
    // Sent as typed: the back end trims it.
    expect(bridge.calls("api_name_voice")).toEqual([{ speakerId: "s1", name: " Dana " }]);
    expect(buttons()).toEqual(["Clear", "Name…"]);
  });

  it("a failed naming shows the back end's text and keeps the sheet", async () => {
    fakeBridge({
      api_list_voices: () => [voice("speaker-me", "Me", false)],
      api_name_voice: () => {
        throw 'The "Me" voice keeps its name';
      },
    });
    await render(<VoicesCard />);
    await until(() => !!button("Name…"));
    expect(document.querySelector(".settings-description")?.textContent).toBe("Name a voice once and it is named in every meeting.");
    expect(document.querySelector(".settings-row-description")?.textContent).toBe("2 meetings · 3 lines");
    act(() => button("Name…")!.click());
    await until(() => !!document.querySelector('input[aria-label="Name"]'));
    const field = document.querySelector<HTMLInputElement>('input[aria-label="Name"]')!;
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, "Al");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    act(() => button("Save")!.click());
    await until(() => toastError.mock.calls.length > 0);
    expect(toastError).toHaveBeenCalledWith('The "Me" voice keeps its name');
    expect(document.querySelector('input[aria-label="Name"]')).not.toBeNull();
  });
});
