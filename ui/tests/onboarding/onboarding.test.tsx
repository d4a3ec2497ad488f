import { act } from "react";
import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBar, installSizeLine, overallPercent, parseSpeechOption, sizeText, speechModelInfo } from "../../src/onboarding/catalogue";
import { OnboardingProvider, SAVE_DELAY_MS, useOnboarding, type OnboardingContextValue } from "../../src/onboarding/OnboardingProvider";
import { SetupFlow } from "../../src/onboarding/SetupFlow";
import { fakeBridge, removeBridge, render, type CommandTable, type Rendered } from "../shell/support";

vi.mock("sonner", async (original) => ({ ...(await original<typeof import("sonner")>()), toast: Object.assign(vi.fn(), { error: vi.fn(), info: vi.fn(), dismiss: vi.fn() }) }));

describe("the model catalogue", () => {
  it.each([
    ["parakeet::parakeet-tdt-0.6b-v3-int8", { provider: "parakeet", model: "parakeet-tdt-0.6b-v3-int8" }],
    ["localWhisper::a::b", { provider: "localWhisper", model: "a::b" }],
    ["localWhisper::", null],
    ["openai::whisper-1", null],
    ["parakeet", null],
  ])("option %s", (value, parsed) => expect(parseSpeechOption(value)).toEqual(parsed));

  it("names an unlisted model after itself, sized like its provider's first entry", () => {
    expect(speechModelInfo("parakeet", "parakeet-next")).toMatchObject({ name: "parakeet-next", sizeMb: 670 });
    expect(speechModelInfo("other", "x")).toMatchObject({ name: "x", sizeMb: 1600 });
    expect([sizeText(0), sizeText(670), sizeText(1600)]).toEqual(["", "670 MB", "1.6 GB"]);
  });

  it("weights the overall percent by size, leaving out a skipped language model", () => {
    const speech = { state: "downloading" as const, percent: 50, reportedMb: 0, catalogueMb: 670 };
    const language = { state: "downloading" as const, percent: 0, reportedMb: 2614, catalogueMb: 1221 };
    expect(overallPercent("downloading", [speech, language])).toBeCloseTo((670 * 50) / (670 + 2614));
    expect(overallPercent("downloading", [speech, { ...language, state: "skipped" }])).toBe(50);
    // A ready part counts in full whatever it last reported; out-of-range percents are clamped.
    expect(overallPercent("speech-ready", [{ ...speech, state: "ready", percent: 3 }, { ...language, percent: 180 }])).toBe(100);
    expect(overallPercent("ready", [])).toBe(100);
    expect(overallPercent("idle", [{ ...speech, catalogueMb: 0 }])).toBe(0);
  });

  // A Whisper model of 74 MB put in place by hand, the 2.6 GB language model still to come.
  const found = { state: "ready" as const, percent: 100, reportedMb: 74, catalogueMb: 1600 };
  const waiting = { state: "idle" as const, percent: 0, reportedMb: 0, catalogueMb: 2614 };
  it.each([
    ["nothing started", "idle", [{ ...found, state: "idle" as const, reportedMb: 0 }, waiting], false, "4.2 GB"],
    ["a model found in place, nothing running", "speech-ready", [found, waiting], false, "74 MB on disk"],
    ["a model found in place, the language model coming", "speech-ready", [found, { ...waiting, state: "downloading" as const, percent: 50 }], true, "1.4 GB of 2.7 GB"],
    ["both in place", "ready", [found, { ...waiting, state: "ready" as const }], false, "2.7 GB on disk"],
    ["the language model skipped", "ready", [found, { ...waiting, state: "skipped" as const }], false, "74 MB on disk"],
    ["downloading from nothing", "downloading", [{ ...found, state: "downloading" as const, percent: 0, reportedMb: 0 }, waiting], true, "0 MB of 4.2 GB"],
  ] as const)("the size line, %s: %s", (_what, overall, parts, downloading, line) => {
    expect(installSizeLine(overall, [...parts], downloading)).toBe(line);
  });

  it("once the speech model is in place, the bar and its line follow the language model still coming", () => {
    const coming = { ...waiting, state: "downloading" as const, percent: 3, reportedMb: 2614 };
    expect(installBar("speech-ready", [found, coming], true)).toEqual({ percent: 3, label: "Language model download", sizeLine: "the language model: 78 MB of 2.6 GB" });
    expect(installBar("downloading", [{ ...found, state: "downloading" as const, percent: 40 }, coming], true).label).toBe("Download progress");
    expect(installBar("ready", [found, { ...coming, state: "ready" as const }], false)).toMatchObject({ percent: 100, label: "Download progress" });
  });
});

async function flush() {
  await act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
}

const commands = (extra: CommandTable = {}): CommandTable => ({
  check_first_launch: () => false,
  api_get_recommended_transcript_engine: () => ({ provider: "parakeet", model: "parakeet-tdt-0.6b-v3-int8" }),
  builtin_ai_get_recommended_model: () => "gemma3:1b",
  builtin_ai_is_model_ready: () => false,
  parakeet_init: () => null,
  parakeet_has_available_models: () => false,
  parakeet_get_available_models: () => [],
  save_onboarding_status_cmd: () => null,
  ...extra,
});

describe("the setup state", () => {
  let view: Rendered | undefined;
  let seen: OnboardingContextValue;
  const Probe = () => {
    seen = useOnboarding();
    return null;
  };
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });
  afterEach(() => {
    view?.unmount();
    view = undefined;
    removeBridge();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  async function mount(table: CommandTable, child = <Probe />) {
    const bridge = fakeBridge(commands(table));
    view = await render(<OnboardingProvider>{child}</OnboardingProvider>);
    await flush();
    return bridge;
  }

  it("resumes a stored step beyond the last at the install step, with the stored choices verified", async () => {
    await mount({
      get_onboarding_status: () => ({ completed: false, current_step: 9, model_status: { selected_transcript_provider: "parakeet", summary: "not_downloaded" } }),
      parakeet_has_available_models: () => true,
      parakeet_get_available_models: () => [{ name: "x", status: { Downloading: { progress: 3 } } }],
    });
    expect(seen).toMatchObject({
      currentStep: 5,
      selectedTranscriptProvider: "parakeet",
      selectedTranscriptModel: "parakeet-tdt-0.6b-v3-int8",
      transcriptEngineDownloaded: true,
      selectedSummaryModel: "gemma3:1b",
      isBackgroundDownloading: true,
    });
  });

  it("saves nothing before a slow status is read, then saves 1 s after the last change", async () => {
    let answer!: (v: unknown) => void;
    const bridge = await mount({ get_onboarding_status: () => new Promise((r) => (answer = r)) });
    act(() => seen.goToStep(3));
    act(() => void vi.advanceTimersByTime(5000));
    expect(bridge.calls("save_onboarding_status_cmd")).toEqual([]);

    answer({ completed: false, current_step: 4, model_status: { summary: "skipped", selected_transcript_provider: "localWhisper", selected_transcript_model: "small" } });
    await flush();
    // The stored status wins over the defaults and over what was done before it arrived.
    expect(seen).toMatchObject({ currentStep: 4, summaryModelSkipped: true, selectedTranscriptProvider: "localWhisper" });
    act(() => void vi.advanceTimersByTime(SAVE_DELAY_MS));
    const before = bridge.calls("save_onboarding_status_cmd").length;

    act(() => seen.goNext());
    act(() => void vi.advanceTimersByTime(600));
    act(() => seen.setSelectedTranscriptProvider("parakeet"));
    act(() => void vi.advanceTimersByTime(600));
    expect(bridge.calls("save_onboarding_status_cmd").length).toBe(before);
    act(() => void vi.advanceTimersByTime(400));
    const saves = bridge.calls("save_onboarding_status_cmd");
    expect(saves.length).toBe(before + 1);
    expect(saves.at(-1)!.status).toMatchObject({
      version: "1.0",
      completed: false,
      current_step: 5,
      model_status: { parakeet: "not_downloaded", summary: "skipped", selected_transcript_provider: "parakeet", selected_transcript_model: "parakeet-tdt-0.6b-v3-int8" },
    });
    expect(saves.at(-1)!.status).not.toHaveProperty("model_status.selected_summary_model");
  });

  it("completes with a null model when the language model is skipped, and stops saving", async () => {
    const bridge = await mount({
      get_onboarding_status: () => ({ completed: false, current_step: 2, model_status: { summary: "skipped" } }),
      complete_onboarding: () => null,
    });
    act(() => seen.goNext());
    await act(() => seen.completeOnboarding());
    expect(bridge.calls("complete_onboarding")).toEqual([{ model: null, transcriptProvider: "parakeet", transcriptModel: "parakeet-tdt-0.6b-v3-int8" }]);
    expect(bridge.calls("builtin_ai_download_model")).toEqual([]);
    act(() => void vi.advanceTimersByTime(5000));
    expect(bridge.calls("save_onboarding_status_cmd")).toEqual([]);
    expect(seen.completed).toBe(true);
  });

  it("a cancelled Parakeet download shows the Transcriber failed, with the reason and a retry", async () => {
    const bridge = await mount(
      { get_onboarding_status: () => ({ completed: false, current_step: 2, model_status: {} }), parakeet_download_model: () => null, builtin_ai_download_model: () => null, parakeet_retry_download: () => null },
      <SetupFlow />,
    );
    const button = (text: string) => [...view!.container.querySelectorAll("button")].find((b) => b.textContent === text);
    await act(async () => button("Download and continue")!.click());
    await flush();
    expect(bridge.calls("parakeet_download_model")).toEqual([{ modelName: "parakeet-tdt-0.6b-v3-int8" }]);
    expect(bridge.calls("builtin_ai_download_model")).toEqual([{ modelName: "gemma3:1b" }]);

    bridge.emit("parakeet-model-download-progress", { modelName: "parakeet-tdt-0.6b-v3-int8", progress: 20, status: "downloading" });
    expect(view!.container.querySelector('[data-part="speech"] .install-row-status')?.textContent).toBe("20%");
    const waitNote = () => view!.container.querySelector(".setup-footnote")?.textContent;
    expect(waitNote()).toBe("You can record meanwhile. They queue and get written up when the model lands.");
    bridge.emit("parakeet-model-download-progress", { modelName: "parakeet-tdt-0.6b-v3-int8", progress: 20, status: "cancelled" });
    expect(view!.container.querySelector('[data-part="speech"] .install-row-status')?.textContent).toBe("Failed");
    expect(view!.container.querySelector('[role="alert"]')?.textContent).toBe("Download cancelled");
    // The speech model stopped: nothing to record with meanwhile.
    expect(waitNote()).toBeUndefined();
    await act(async () => button("Try again")!.click());
    await flush();
    expect(bridge.calls("parakeet_retry_download")).toEqual([{ modelName: "parakeet-tdt-0.6b-v3-int8" }]);
  });
});

/** The whole setup flow over a bridge answering `table` (and the defaults above). */
async function mountSetup(table: CommandTable) {
  const bridge = fakeBridge(commands(table));
  const view = await render(
    <OnboardingProvider>
      <SetupFlow />
    </OnboardingProvider>,
  );
  await flush();
  return { bridge, view };
}

describe("a speech model already in place", () => {
  let view: Rendered | undefined;
  beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => {}));
  afterEach(() => {
    view?.unmount();
    view = undefined;
    removeBridge();
    vi.restoreAllMocks();
  });
  const button = (text: string) => [...view!.container.querySelectorAll("button")].find((b) => b.textContent === text);
  // The engines' lists as the back end answers them: a Whisper file copied in by hand is Available.
  const whisperList = (available: string[]) => () =>
    ["tiny", "small", "large-v3-turbo"].map((name) => ({ name, size_mb: name === "small" ? 466 : 74, status: available.includes(name) ? "Available" : "Missing" }));

  it.each([
    { name: "with no stored status", status: null, available: ["small"], chosen: "small" },
    { name: "resuming at the install step", status: { completed: false, current_step: 2, model_status: {} }, available: ["small"], chosen: "small" },
    { name: "of an engine's own that the picker does not list", status: { completed: false, current_step: 2, model_status: {} }, available: ["tiny"], chosen: "tiny" },
  ])("counts as installed $name, so Brisel can open", async ({ status, available, chosen }) => {
    let bridge;
    ({ bridge, view } = await mountSetup({
      get_onboarding_status: () => status,
      whisper_init: () => null,
      whisper_get_available_models: whisperList(available),
      complete_onboarding: () => null,
      builtin_ai_download_model: () => null,
    }));
    if (!status) {
      // Past the welcome screens to the install step.
      await act(async () => button("Not now")!.click());
      await flush();
    }
    expect(view.container.querySelector('[data-part="speech"] .install-row-status')?.textContent).toBe("Installed");
    expect(button("Open Brisel")).toBeDefined();
    expect(view.container.querySelector(".setup-footnote")).toBeNull();
    const reload = vi.fn();
    vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, reload });
    await act(async () => button("Open Brisel")!.click());
    await flush();
    expect(bridge.calls("complete_onboarding")).toEqual([{ model: "gemma3:1b", transcriptProvider: "localWhisper", transcriptModel: chosen }]);
    expect(bridge.calls("parakeet_download_model")).toEqual([]);
  });

  it("put in place after a failed download, it ends the wait at Try again", async () => {
    let available: string[] = [];
    let bridge;
    ({ bridge, view } = await mountSetup({
      get_onboarding_status: () => ({ completed: false, current_step: 2, model_status: {} }),
      whisper_init: () => null,
      whisper_get_available_models: () => whisperList(available)(),
      parakeet_download_model: () => null,
      parakeet_retry_download: () => null,
      builtin_ai_download_model: () => null,
    }));
    await act(async () => button("Download and continue")!.click());
    await flush();
    bridge.emit("parakeet-model-download-error", { modelName: "parakeet-tdt-0.6b-v3-int8", error: "Network error: could not resolve host" });
    bridge.emit("builtin-ai-download-progress", { model: "gemma3:1b", status: "error", error: "Failed to start download: Could not resolve host" });
    expect(button("Try again")).toBeDefined();
    expect(view.container.querySelector('[role="alert"]')?.textContent).toBe("Network error. Check your internet connection.");
    available = ["small"];
    await act(async () => view!.container.querySelector<HTMLButtonElement>(".setup-actions button")!.click());
    await flush();
    expect(bridge.calls("parakeet_retry_download")).toEqual([]);
    expect(view.container.querySelector('[data-part="speech"] .install-row-status')?.textContent).toBe("Installed");
    expect(button("Open Brisel")).toBeDefined();
    // The failed downloads' errors are left behind: the page and its notices now speak of the model in place.
    bridge.emit("parakeet-model-download-error", { modelName: "parakeet-tdt-0.6b-v3-int8", error: "Network error: could not resolve host" });
    expect(view.container.querySelector(".setup-title")?.textContent).toBe("Ready to record.");
    expect(view.container.querySelector('[role="alert"]')).toBeNull();
    expect(view.container.querySelector('[data-part="language"] .install-row-status')?.textContent).toBe("Failed");
    expect(toast.dismiss).toHaveBeenCalledWith("download-parakeet-tdt-0.6b-v3-int8");
  });
});

describe("the welcome screens", () => {
  let view: Rendered | undefined;
  afterEach(() => {
    view?.unmount();
    view = undefined;
    removeBridge();
    vi.restoreAllMocks();
  });
  const click = async (text: string) => {
    const b = [...document.querySelectorAll("button")].find((x) => x.textContent === text);
    if (!b) throw new Error(`no button ${text}: ${document.body.textContent}`);
    await act(async () => b.click());
    await flush();
  };
  const screen = () => document.querySelector("[data-screen]")?.getAttribute("data-screen");

  it("a denied microphone allowed in System Settings moves on when the window regains focus; reminders lead to the install step", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    let allowed = false;
    let settingsFound = false;
    const bridge = fakeBridge(
      commands({
        get_onboarding_status: () => null,
        trigger_microphone_permission: () => allowed,
        open_system_settings: () =>
          settingsFound ? null : Promise.reject("Failed to open system settings: no sound settings program was found on this computer. Install pavucontrol."),
        api_request_call_audio_permission: () => Promise.reject("no portal"),
        eventkit_status: () => ({ supported: false }),
        start_notification_system: () => null,
        is_notification_system_ready: () => true,
      }),
    );
    vi.spyOn(console, "error").mockImplementation(() => {});
    view = await render(
      <OnboardingProvider>
        <SetupFlow />
      </OnboardingProvider>,
    );
    await flush();
    expect(document.querySelector(".setup-progress")?.textContent).toContain("Step 1 of 6");
    await click("Continue");
    await click("Allow microphone");
    expect(screen()).toBe("microphoneDenied");
    // No settings program on this desktop: the screen says so and what to install.
    await click("Open Sound Settings");
    expect(document.querySelector(".setup-note [role=alert]")?.textContent).toBe("No sound settings program was found on this computer. Install pavucontrol.");
    settingsFound = true;
    await click("Open Sound Settings");
    expect(bridge.calls("open_system_settings")).toEqual([{ preferencePane: "Privacy_Microphone" }, { preferencePane: "Privacy_Microphone" }]);
    expect(document.querySelector(".setup-note [role=alert]")).toBeNull();
    allowed = true;
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await flush();
    expect(screen()).toBe("callAudio");
    await click("Allow system audio");
    expect(console.error).toHaveBeenCalledWith("[Onboarding] System audio request failed:", "no portal");
    expect(screen()).toBe("calendar");
    expect([...document.querySelectorAll("button")].map((b) => b.textContent)).not.toContain("Use the calendars on this computer");
    await click("Not now");
    await click("Turn on reminders");
    expect(bridge.calls("start_notification_system")).toHaveLength(1);
    expect(document.querySelector(".setup-install")).not.toBeNull();
  });
  it("without a notification service, Turn on reminders says that this desktop shows none before it moves on", async () => {
    let bridge;
    ({ bridge, view } = await mountSetup({
      get_onboarding_status: () => null,
      trigger_microphone_permission: () => true,
      api_request_call_audio_permission: () => true,
      eventkit_status: () => ({ supported: false }),
      start_notification_system: () => null,
      is_notification_system_ready: () => false,
    }));
    await click("Continue");
    await click("Allow microphone");
    await click("Not now");
    await click("Not now");
    await click("Turn on reminders");
    expect(bridge.calls("is_notification_system_ready")).toHaveLength(1);
    expect(screen()).toBe("notifications");
    expect(document.querySelector('[data-notifications="unavailable"]')?.textContent).toContain("This desktop shows no notifications.");
    expect([...document.querySelectorAll("button")].map((b) => b.textContent)).not.toContain("Turn on reminders");
    await click("Continue");
    expect(document.querySelector(".setup-install")).not.toBeNull();
  });
  it("says which calendars this build cannot connect instead of offering them", async () => {
    let bridge;
    ({ bridge, view } = await mountSetup({
      get_onboarding_status: () => null,
      trigger_microphone_permission: () => true,
      eventkit_status: () => ({ supported: false }),
      api_get_calendar_sign_in_availability: () => ({ google: false, microsoft: false }),
    }));
    await click("Continue");
    await click("Allow microphone");
    await click("Not now");
    expect(screen()).toBe("calendar");
    const labels = [...document.querySelectorAll("button")].map((b) => b.textContent);
    expect(labels).not.toContain("Connect Google Calendar");
    expect(labels).not.toContain("Connect Outlook Calendar");
    expect(document.querySelector('[data-calendars="unavailable"]')?.textContent).toBe(
      "Google Calendar isn't available in this version of Brisel.Microsoft Outlook Calendar isn't available in this version of Brisel.",
    );
    expect(document.body.textContent).not.toContain("Works with");
    await click("Continue");
    expect(screen()).toBe("notifications");
    expect(bridge.calls("api_connect_google_calendar")).toEqual([]);
  });

  it.each([
    ["Connect Google Calendar", "notifications", { api_connect_google_calendar: () => "me@example.com" }, null],
    ["Connect Outlook Calendar", "calendar", { api_connect_microsoft_calendar: () => Promise.reject("The sign-in was cancelled") },
      ["Could not connect Outlook Calendar", { description: "The sign-in was cancelled" }]],
    ["Use the calendars on this computer", "notifications", { eventkit_connect: () => ({ supported: true, state: "authorized", enabled: true }) }, null],
    ["Use the calendars on this computer", "calendar", { eventkit_connect: () => ({ supported: true, state: "denied", enabled: true }) },
      ["Brisel cannot read your calendars", { description: "Calendar access is off. Turn it on in System Settings › Privacy & Security › Calendars." }]],
  ])("on the calendar screen, %s leads to the %s screen as its connect answers", async (label, next, connect, failure) => {
    vi.mocked(toast.error).mockClear();
    const mac = label.includes("this computer");
    fakeBridge(
      commands({
        get_onboarding_status: () => null,
        trigger_microphone_permission: () => true,
        eventkit_status: () => (mac ? { supported: true, state: "not_determined", enabled: true } : { supported: false }),
        api_get_calendar_connection_status: () => null,
        api_get_microsoft_calendar_connection_status: () => null,
        ...connect,
      }),
    );
    view = await render(
      <OnboardingProvider>
        <SetupFlow />
      </OnboardingProvider>,
    );
    await flush();
    await click("Continue");
    await click("Allow microphone");
    await click("Not now");
    expect(screen()).toBe("calendar");
    await click(label);
    expect(screen()).toBe(next);
    expect(vi.mocked(toast.error).mock.calls).toEqual(failure ? [failure] : []);
  });
});
