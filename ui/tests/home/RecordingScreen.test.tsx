// The recording screen against a fake desktop bridge.
import { act, useEffect } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ConfigProvider } from "../../src/config/ConfigProvider";
import { meetingLanguageStore } from "../../src/home/meetingLanguage";
import { RecordingScreen } from "../../src/home/RecordingScreen";
import { extrasStore } from "../../src/recording/extras/extrasStore";
import { RecordingStateProvider, useRecordingState } from "../../src/recording/state/RecordingStateProvider";
import { TranscriptProvider } from "../../src/recording/transcript/TranscriptProvider";
import { FakeBridge } from "./fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let bridge: FakeBridge;
let root: Root;
let container: HTMLDivElement;

function Recording() {
  const { status, setStatus } = useRecordingState();
  useEffect(() => {
    if (status !== "recording") setStatus("recording");
  }, [status, setStatus]);
  return <RecordingScreen />;
}

async function render() {
  await act(async () => {
    root.render(
      <MemoryRouter>
        <RecordingStateProvider>
          <TranscriptProvider>
            <ConfigProvider>
              <Recording />
            </ConfigProvider>
          </TranscriptProvider>
        </RecordingStateProvider>
      </MemoryRouter>,
    );
  });
  await act(async () => new Promise((r) => setTimeout(r, 0)));
}

const button = (name: string) =>
  [...container.querySelectorAll("button")].find((b) => b.textContent === name || b.getAttribute("aria-label") === name) as HTMLButtonElement;

beforeEach(() => {
  // The clock stands still, however long the machine takes to run these.
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.spyOn(console, "error").mockImplementation(() => {});
  bridge = new FakeBridge({
    recording_storage_status: { freeBytes: 524_287_999 },
    get_active_audio_output: { is_bluetooth: true },
    api_get_process_on: { effective: "local" },
    set_recording_language: null,
  });
  window.__BRISEL_INTERNALS__ = { invoke: bridge.invoke, listen: bridge.listen };
  extrasStore.reset();
  meetingLanguageStore.set("auto");
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  delete window.__BRISEL_INTERNALS__;
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("RecordingScreen", () => {
  it("shows the clock, the Bluetooth line and the storage notice until it is dismissed", async () => {
    await render();
    expect(container.querySelector('[role="timer"]')?.getAttribute("aria-label")).toBe("Recorded 0 seconds");
    expect(container.textContent).toContain("Playing through Bluetooth.");
    const notice = container.querySelector('[role="alert"]');
    expect(notice?.getAttribute("aria-label")).toBe("Storage almost full");
    expect(notice?.textContent).toContain("About 83 minutes left");
    await act(async () => button("Keep recording").click());
    expect(container.querySelector('[role="alert"]')).toBeNull();
    expect(container.querySelector("canvas.level-bars")).not.toBeNull();
  });

  it("puts the earlier meeting language back when the back end refuses the choice", async () => {
    bridge.answers.set_recording_language = new Error("Unsupported meeting language");
    await render();
    const menu = () => button("Meeting language");
    expect(menu().textContent).toBe("on this computer");
    await act(async () => menu().click());
    expect(container.textContent).toContain("Language of this meeting");
    const deutsch = [...container.querySelectorAll('[role="menuitemradio"]')].find((b) => b.textContent?.startsWith("Deutsch")) as HTMLElement;
    await act(async () => deutsch.click());
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(bridge.calls.find((c) => c.cmd === "set_recording_language")?.args).toEqual({ language: "de" });
    expect(meetingLanguageStore.get()).toBe("auto");
    expect(menu().textContent).toBe("on this computer");
  });

  it("saves a trimmed note at the clock second and ignores an empty one", async () => {
    await render();
    await act(async () => button("Your notes").click());
    const field = container.querySelector('input[aria-label="Note"]') as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect(field.placeholder).toBe("Note at 00:00");
    const type = async (text: string) => {
      await act(async () => {
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
        setter.call(field, text);
        field.dispatchEvent(new Event("input", { bubbles: true }));
      });
    };
    await type("   ");
    await act(async () => button("Save note").click());
    expect(extrasStore.notes()).toEqual([]);
    await type("  decide on the budget  ");
    await act(async () => field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(extrasStore.notes()).toEqual([{ t: 0, text: "decide on the budget" }]);
    expect(field.value).toBe("");
    expect(container.querySelector(".badge")?.textContent).toBe("1");
  });
});
