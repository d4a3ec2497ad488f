import { act } from "react";
import { MemoryRouter, Route, Routes } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render, settle, type CommandTable, clickOn as click } from "../shell/support";

const toastError = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { error: toastError, success: vi.fn() } }));
const { ConfigProvider } = await import("../../src/config/ConfigProvider");
const { ThemeProvider } = await import("../../src/theme/ThemeProvider");
const { SettingsRouter } = await import("../../src/settings/SettingsRouter");
const { settingsRoutes } = await import("../../src/settings/settingsModel");

interface Prefs {
  launch_at_startup: boolean;
  always_show_hud: boolean;
  show_in_dock: boolean;
  auto_add_to_dictionary: boolean;
  auto_detect_meetings: boolean;
}

/** A back end holding the preferences record the way the real one does: `set_show_in_dock` stores its field too. */
function backEnd(extra: CommandTable = {}, start: Partial<Prefs> = {}) {
  const state = {
    prefs: { launch_at_startup: false, always_show_hud: true, show_in_dock: true, auto_add_to_dictionary: true, auto_detect_meetings: false, ...start } as Prefs,
    autostart: false,
    menuBar: true,
  };
  const bridge = fakeBridge({
    get_app_preferences: () => ({ ...state.prefs }),
    set_app_preferences: (a) => void (state.prefs = { ...(a.preferences as Prefs) }),
    set_show_in_dock: (a) => void (state.prefs.show_in_dock = a.show as boolean),
    get_menu_bar_icon: () => state.menuBar,
    set_menu_bar_icon: (a) => void (state.menuBar = a.enabled as boolean),
    api_get_announce_before_recording: () => false,
    api_set_announce_before_recording: (a) => a.enabled,
    "plugin:autostart|is_enabled": () => state.autostart,
    "plugin:autostart|enable": () => void (state.autostart = true),
    "plugin:autostart|disable": () => void (state.autostart = false),
    "plugin:app|version": () => "0.4.3",
    api_list_destinations: () => [
      { name: "A", enabled: true },
      { name: "Off", enabled: false },
      { name: "B", enabled: true },
      { name: "C", enabled: true },
    ],
    api_get_processing_record: () => ({ transcription: { onDevice: true }, outcome: { onDevice: true } }),
    ...extra,
  });
  return { ...bridge, state };
}

async function open(initialPage?: string, entries = ["/", "/settings"]) {
  const view = await render(
    <ThemeProvider>
      <ConfigProvider>
        <MemoryRouter initialEntries={entries} initialIndex={entries.length - 1}>
          <Routes>
            <Route path="/settings" element={<SettingsRouter initialPage={initialPage} />} />
            <Route path="/" element={<p id="home">home</p>} />
            <Route path="/meeting-details" element={<p id="meeting">meeting</p>} />
          </Routes>
        </MemoryRouter>
      </ConfigProvider>
    </ThemeProvider>,
  );
  await settle();
  return view;
}

const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement;
const switchOf = (title: string) => {
  const label = [...document.querySelectorAll("label")].find((l) => l.textContent === title)!;
  return document.getElementById(label.htmlFor) as HTMLButtonElement;
};
const isOn = (title: string) => switchOf(title).getAttribute("aria-checked") === "true";

beforeEach(() => {
  vi.spyOn(console, "error").mockImplementation(() => {});
  toastError.mockReset();
});
afterEach(() => {
  removeBridge();
  localStorage.clear();
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("settings frame", () => {
  it("opens a sub-page from its route with the parent marked and a back link", async () => {
    backEnd({ list_dictionary_terms: () => [], api_list_voices: () => [], get_transcript_language_preferences: () => ({ default_language: "auto" }) });
    await open(settingsRoutes["/settings/vocabulary"]);
    expect(document.querySelector(".settings-breadcrumb")!.textContent).toBe("GENERAL › LANGUAGE");
    expect(document.querySelector("[aria-current=page]")!.querySelector(".settings-nav-label")!.textContent).toBe("General");
    const back = document.querySelector(".settings-back-link")!;
    expect(back.textContent).toBe("General");
    await click(back);
    expect(document.querySelector(".settings-breadcrumb")!.textContent).toBe("GENERAL");
    // The summaries: destinations enabled A, B and C; the footer's sentence and version.
    const summaries = [...document.querySelectorAll(".settings-nav-summary")].map((s) => s.textContent);
    expect(summaries).toContain("A, B +1");
    expect(document.querySelector(".settings-footer-sentence")!.textContent).toBe("Audio never leaves the computer.");
    expect(document.querySelector(".settings-footer-meta")!.textContent).toBe("Brisel · 0.4.3 · Linux · on-device build");
  });

  it("the Send to row follows a destination saved or switched, without leaving Settings", async () => {
    let destinations = [{ name: "Team hook", enabled: false }];
    backEnd({ api_list_destinations: () => destinations, api_create_destination: () => ({}), api_toggle_webhook: () => null });
    await open();
    const sendTo = () => [...document.querySelectorAll(".settings-nav-summary")].map((s) => s.textContent);
    expect(sendTo()).toContain("None");
    const { webhookService } = await import("../../src/sessions/webhookService");
    destinations = [{ name: "Team hook", enabled: true }];
    await act(async () => void (await webhookService.toggleWebhook("w1", true)));
    await settle();
    expect(sendTo()).toContain("Team hook");
    destinations = [...destinations, { name: "CRM", enabled: true }];
    await act(async () => void (await webhookService.createDestination({ name: "CRM", url: "https://crm.example", secret: "s", sendTranscript: false, sendConsent: true })));
    await settle();
    expect(sendTo()).toContain("Team hook, CRM");
  });

  // After Delete everything the page reloads in Settings; the page it came from is gone with the meetings.
  it.each([
    ["goes back to the page it came from", false, "meeting"],
    ["after deleting everything goes home", true, "home"],
  ])("Done %s", async (_what, wiped, shown) => {
    backEnd();
    vi.spyOn(window.history, "length", "get").mockReturnValue(3);
    if (wiped) sessionStorage.setItem("brisel.settingsAfterWipe", "1");
    await open(undefined, ["/", "/meeting-details?id=m1", "/settings"]);
    await click(button("Done"));
    expect(document.getElementById(shown)).not.toBeNull();
    expect(sessionStorage.getItem("brisel.settingsAfterWipe")).toBeNull();
  });

  it("Done and Escape go back in the history; Escape in a field or a dialog does not", async () => {
    backEnd();
    await open(undefined, ["/", "/settings"]);
    const input = document.createElement("input");
    document.querySelector(".settings-content")!.appendChild(input);
    act(() => void input.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    await settle();
    expect(document.getElementById("home")).toBeNull();
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    await settle();
    expect(document.getElementById("home")).not.toBeNull();
  });

  it("Escape in an open confirmation closes only the confirmation", async () => {
    backEnd({ api_get_microsoft_calendar_connection_status: () => ({ email: "a@b.c" }), eventkit_status: () => ({ supported: false }) });
    await open(settingsRoutes["/settings/calendar"]);
    await click(button("Disconnect"));
    const dialog = document.querySelector("[role=dialog]")!;
    expect(dialog.textContent).toContain("Disconnect Microsoft Outlook Calendar?");
    act(() => void (document.activeElement ?? dialog).dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    await settle();
    expect(document.querySelector("[role=dialog]")).toBeNull();
    expect(document.getElementById("home")).toBeNull();
  });

  it("moving between tabs reads each tab's values again", async () => {
    const { calls } = backEnd();
    await open();
    expect(calls("get_menu_bar_icon")).toHaveLength(1);
    await click(button("MeetingsOff"));
    await click(button("GeneralSystem"));
    expect(calls("get_menu_bar_icon")).toHaveLength(2);
  });
});

describe("General tab", () => {
  it("shows an unreadable announce value as on, and a refused change goes back with its toast", async () => {
    backEnd({
      api_get_announce_before_recording: () => Promise.reject("store locked"),
      api_set_announce_before_recording: () => Promise.reject("store locked"),
    });
    await open();
    expect(isOn("Announce before recording")).toBe(true);
    await click(switchOf("Announce before recording"));
    expect(isOn("Announce before recording")).toBe(true);
    expect(toastError).toHaveBeenCalledWith("Could not change the announcement", { description: "store locked" });
  });

  it("follows the autostart entry: the record is corrected on open", async () => {
    const { state, calls } = backEnd({}, { launch_at_startup: false });
    state.autostart = true;
    await open();
    expect(isOn("Open at login")).toBe(true);
    expect(calls("set_app_preferences")).toEqual([{ preferences: expect.objectContaining({ launch_at_startup: true }) }]);
  });

  it("keeps a field changed since the page opened: Show in the taskbar off, then Open at login on", async () => {
    const { state } = backEnd();
    await open();
    await click(switchOf("Show in the taskbar"));
    await click(switchOf("Open at login"));
    expect(state.autostart).toBe(true);
    expect(state.prefs).toMatchObject({ show_in_dock: false, launch_at_startup: true });
  });

  it.each([
    ["Open at login", "plugin:autostart|enable", "opening at login", false],
    ["Show in the taskbar", "set_show_in_dock", "the taskbar setting", true],
    ["Tray icon", "set_menu_bar_icon", "the tray icon", true],
  ])("%s goes back when %s fails", async (title, command, what, before) => {
    backEnd({ [command]: () => Promise.reject("no permission") });
    await open();
    expect(isOn(title)).toBe(before);
    await click(switchOf(title));
    expect(isOn(title)).toBe(before);
    expect(toastError).toHaveBeenCalledWith(`Could not change ${what}`, { description: "no permission" });
  });

  it("says where the window goes on a desktop with no tray, and keeps its words where the desktop is not known", async () => {
    const description = (title: string) => switchOf(title).closest(".settings-row")?.querySelector(".settings-row-description")?.textContent;
    backEnd({ get_desktop_support: () => ({ tray: false, keyring: true }) });
    await open();
    expect(description("Tray icon")).toContain("This desktop has no tray for Brisel's icon");
    removeBridge();
    document.body.innerHTML = "";
    backEnd({ get_desktop_support: () => Promise.reject("no") });
    await open();
    expect(description("Tray icon")).toBe("The ring in the tray of your desktop's panel. While recording it shows a dot, and a click stops the recording.");
  });

  it("leaves a switch disabled when its value cannot be read", async () => {
    backEnd({ "plugin:autostart|is_enabled": () => Promise.reject("no"), get_menu_bar_icon: () => Promise.reject("no") });
    await open();
    expect(switchOf("Open at login").disabled).toBe(true);
    expect(isOn("Open at login")).toBe(false);
    expect(switchOf("Tray icon").disabled).toBe(true);
    expect(isOn("Tray icon")).toBe(true);
  });
});
