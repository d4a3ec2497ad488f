// The audio sections: device categories for usage reports, the picker row's value, and the reset
// of an unplugged choice (never during a recording).
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render, settle } from "../shell/support";

const recording = vi.hoisted(() => ({ isRecording: false }));
vi.mock("../../src/recording/state/RecordingStateProvider", () => ({ useRecordingState: () => recording }));
vi.mock("sonner", () => ({ toast: { error: vi.fn(), success: vi.fn() } }));
const { deviceSelectedEvent, pickerValue, isDisconnected } = await import("../../src/settings/audio/audioDevices");
const { callAudioState } = await import("../../src/settings/audio/AudioSections");
const { AudioSections } = await import("../../src/settings/audio/AudioSections");
const { ConfigProvider } = await import("../../src/config/ConfigProvider");
const { Analytics } = await import("../../src/analytics/Analytics");

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  removeBridge();
  document.body.innerHTML = "";
  vi.restoreAllMocks();
  recording.isRecording = false;
});

describe("device reports", () => {
  it.each([
    ["microphone", "AirPods Pro", true, ["microphone_selected", { device_category: "airpods", is_bluetooth: "true", has_system_audio: "true" }]],
    ["microphone", "Sony WH-1000XM4", false, ["microphone_selected", { device_category: "bluetooth", is_bluetooth: "true", has_system_audio: "false" }]],
    ["system", "USB Mic", true, ["system_audio_selected", { device_category: "wired", is_bluetooth: "false", has_microphone: "true" }]],
    ["system", null, false, ["system_audio_selected", { device_category: "default", is_bluetooth: "false", has_microphone: "false" }]],
  ] as const)("%s %s", (role, name, other, event) => expect(deviceSelectedEvent(role, name, other)).toEqual(event));
});

describe("device choice", () => {
  const devices = [
    { name: "USB Mic", device_type: "Input" },
    { name: "Built-in Microphone", device_type: "Input" },
    { name: "Speakers", device_type: "Output" },
  ];

  it.each([
    ["system", null, devices, "Speakers"],
    ["microphone", null, devices, "Default microphone"],
    ["microphone", "USB Mic (input)", devices, "USB Mic"],
    ["system", null, [], "Default system audio"],
  ] as const)("%s chosen %s shows %s", (role, chosen, list, shown) => expect(pickerValue(role, chosen, list)).toBe(shown));

  it.each([
    ["Gone Mic (input)", devices, false, true],
    ["Gone Mic (input)", devices, true, false],
    ["USB Mic (input)", devices, false, false],
    ["Gone Mic (input)", [], false, false],
    ["Gone Mic (input)", null, false, false],
  ] as const)("%s, recording %s: reset %s", (chosen, list, rec, reset) => expect(isDisconnected("microphone", chosen, list, rec)).toBe(reset));

  async function open(recordingNow: boolean, refuseWrites = false) {
    recording.isRecording = recordingNow;
    const stored = { save_folder: "/tmp/r", auto_save: true, file_format: "mp4", preferred_mic_device: "Gone Mic (input)" as string | null, preferred_system_device: null };
    const bridge = fakeBridge({
      get_recording_preferences: () => ({ ...stored }),
      set_recording_preferences: (a) => (refuseWrites ? Promise.reject("read-only") : void Object.assign(stored, a.preferences)),
      get_audio_devices: () => devices,
      api_get_call_audio_permission: () => ({ supported: true, status: "granted" }),
      api_get_consent_settings: () => ({ region: "DE", strict: true, language: "de", source: "user" }),
      api_get_ollama_models: () => [],
      track_event: () => null,
    });
    await render(
      <ConfigProvider>
        <AudioSections />
      </ConfigProvider>,
    );
    await settle();
    await settle();
    return { bridge, stored };
  }

  it("resets an unplugged microphone to the default when no recording runs", async () => {
    const { stored } = await open(false);
    expect(stored.preferred_mic_device).toBeNull();
    expect(document.body.textContent).toContain("Default microphone");
    expect(document.body.textContent).toContain("Everyone must agree before anything is kept. The announcement is in German.");
  });

  it("keeps the unplugged microphone chosen during a recording, with the regions locked", async () => {
    const { bridge, stored } = await open(true);
    expect(stored.preferred_mic_device).toBe("Gone Mic (input)");
    expect(bridge.calls("set_recording_preferences")).toEqual([]);
    expect(document.body.textContent).toContain("Gone Mic");
    const chips = [...document.querySelectorAll('[aria-label="Where you record"] button')] as HTMLButtonElement[];
    expect(chips.map((c) => c.disabled)).toEqual([true, true, true]);
  });

  it("reports the Save audio recordings switch, and a refused write goes back without a report", async () => {
    Analytics.initialized = true;
    try {
      const { bridge, stored } = await open(true);
      const autoSave = () => {
        const label = [...document.querySelectorAll("label")].find((l) => l.textContent === "Save audio recordings")!;
        return document.getElementById(label.htmlFor) as HTMLButtonElement;
      };
      act(() => autoSave().click());
      await settle();
      expect(stored.auto_save).toBe(false);
      expect(stored.preferred_mic_device).toBe("Gone Mic (input)");
      expect(bridge.calls("track_event")).toEqual([{ eventName: "auto_save_recording_toggled", properties: { enabled: "false" } }]);

      removeBridge();
      document.body.innerHTML = "";
      const refused = await open(true, true);
      act(() => autoSave().click());
      await settle();
      expect(autoSave().getAttribute("aria-checked")).toBe("true");
      expect(refused.bridge.calls("track_event")).toEqual([]);
    } finally {
      Analytics.initialized = false;
    }
  });

  it.each([
    [null, "loading"],
    [{ supported: false, status: "granted" }, "hidden"],
    [{ supported: true, status: "unsupported" }, "hidden"],
    [{ supported: true, status: "denied" }, "open-settings"],
    [{ supported: true, status: "notRequested" }, "allow"],
  ] as const)("call audio %j is %s", (p, state) => expect(callAudioState(p as never)).toBe(state));
});
