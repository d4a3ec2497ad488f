// The Notifications tab, the Meetings tab's rows and the Language page, each inside the settings view.
import { act } from "react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render, settle, type CommandTable, clickOn as click } from "../shell/support";

const toastError = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { error: toastError, success: vi.fn() } }));
const { ConfigProvider } = await import("../../src/config/ConfigProvider");
const { ThemeProvider } = await import("../../src/theme/ThemeProvider");
const { SettingsRouter } = await import("../../src/settings/SettingsRouter");
const { detectionAfter } = await import("../../src/settings/NotificationsTab");
const { appleRow } = await import("../../src/settings/MeetingsTab");
const { canSave, isDuplicate, normalizeTerm, withAdded } = await import("../../src/settings/vocabulary");

async function open(page: string) {
  await render(
    <ThemeProvider>
      <ConfigProvider>
        <MemoryRouter initialEntries={["/settings"]}>
          <SettingsRouter initialPage={page} />
        </MemoryRouter>
      </ConfigProvider>
    </ThemeProvider>,
  );
  await settle();
}

const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement;
const switchOf = (title: string) => {
  const label = [...document.querySelectorAll("label")].find((l) => l.textContent === title)!;
  return document.getElementById(label.htmlFor) as HTMLButtonElement;
};
const selected = (group: string) => document.querySelector(`[aria-label="${group}"] [aria-checked=true]`)?.textContent;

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

describe("Notifications tab", () => {
  type Stored = { consent_given?: boolean; notification_preferences: Record<string, unknown> };
  function notifications(prefs: Record<string, unknown>, extra: CommandTable = {}, detecting = false) {
    const state = {
      stored: { consent_given: false, notification_preferences: { show_meeting_reminders: false, meeting_reminder_minutes: [15], show_import_finished: true, ...prefs } } as Stored,
      detecting,
    };
    const bridge = fakeBridge({
      get_notification_settings: () => structuredClone(state.stored),
      set_notification_settings: (a) => void (state.stored = a.settings as Stored),
      get_app_preferences: () => ({ launch_at_startup: false, show_in_dock: true, auto_add_to_dictionary: true, always_show_hud: true, auto_detect_meetings: state.detecting }),
      set_auto_detect_meetings: (a) => void (state.detecting = a.enabled as boolean),
      notification_permission_state: () => "granted",
      is_notification_system_ready: () => true,
      ...extra,
    });
    return { ...bridge, state };
  }

  it.each([
    [{ show_meeting_reminders: true, meeting_reminder_minutes: [15, 10] }, "10 min"],
    [{ show_meeting_reminders: true, meeting_reminder_minutes: [30] }, "5 min"],
    [{ show_meeting_reminders: false, meeting_reminder_minutes: [10] }, "Off"],
  ])("%j shows %s", async (prefs, shown) => {
    notifications(prefs);
    await open("notifications");
    expect(selected("Meeting reminders")).toBe(shown);
  });

  it.each([
    ["off", false, false, false],
    ["10", false, false, true],
    ["15", true, false, false],
    ["15", true, true, true],
    ["5", false, true, true],
  ])("choosing %s with reminders on=%s and detection=%s leaves detection %s", (choice, wereOn, detecting, after) => {
    expect(detectionAfter(choice as "off", wereOn, detecting)).toBe(after);
  });

  it.each([
    ["no calendar can be connected", { google: false, microsoft: false }, "Calendars aren't available in this version of Brisel, so there is no calendar meeting to be reminded of."],
    ["a sign-in is offered", { google: true, microsoft: false }, "Before a calendar meeting, with a Record button."],
  ])("the reminders say what they do when %s", async (_what, signIns, words) => {
    notifications({}, { api_get_calendar_sign_in_availability: () => signIns, eventkit_status: () => ({ supported: false }) });
    await open("notifications");
    const row = [...document.querySelectorAll(".settings-row")].find((r) => r.textContent?.includes("Meeting reminders"));
    expect(row?.textContent).toContain(words);
  });

  it("choosing 10 min with reminders off turns detection on and keeps the other fields", async () => {
    const { state } = notifications({});
    await open("notifications");
    await click(button("10 min"));
    expect(state.detecting).toBe(true);
    expect(state.stored.notification_preferences).toMatchObject({ show_meeting_reminders: true, meeting_reminder_minutes: [10], show_import_finished: true });
    expect(selected("Meeting reminders")).toBe("10 min");
  });

  it("a switch changes only its field over a record read afresh", async () => {
    const { state } = notifications({ show_transcription_complete: false });
    await open("notifications");
    // Changed elsewhere after the tab read the record.
    state.stored.consent_given = true;
    await click(switchOf("Write-up is ready"));
    expect(state.stored.consent_given).toBe(true);
    expect(state.stored.notification_preferences.show_transcription_complete).toBe(true);
    expect(switchOf("Write-up is ready").getAttribute("aria-checked")).toBe("true");
  });

  it("a refused switch stays put with its toast", async () => {
    notifications({ show_import_finished: true }, { set_notification_settings: () => Promise.reject("disk full") });
    await open("notifications");
    await click(switchOf("Import finished"));
    expect(switchOf("Import finished").getAttribute("aria-checked")).toBe("true");
    expect(toastError).toHaveBeenCalledWith("Could not change the notification", { description: "disk full" });
  });

  it("without a notification service it says that this desktop shows none, and promises no buttons", async () => {
    let ready = false;
    notifications({}, { is_notification_system_ready: () => ready });
    await open("notifications");
    const status = () => document.querySelector('[data-notifications="unavailable"]')?.textContent ?? "";
    expect(status()).toContain("This desktop shows no notifications.");
    expect(document.body.textContent).not.toContain("With Open and Send buttons.");
    // A service started meanwhile: the tab reads it again when the window comes back.
    ready = true;
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await settle();
    expect(status()).toBe("");
    expect(document.body.textContent).toContain("With Open and Send buttons.");
  });

  it("a refused reminder brings detection back and says so", async () => {
    const { state } = notifications({}, { set_auto_detect_meetings: () => Promise.reject("locked") });
    await open("notifications");
    await click(button("5 min"));
    expect(state.detecting).toBe(false);
    expect(toastError).toHaveBeenCalledWith("Could not change the reminder", { description: "locked" });
  });
});

describe("Meetings tab", () => {
  it.each([
    [{ supported: true, state: "write_only" }, "Open Settings", /^Brisel can add events but not read them/],
    [{ supported: true, state: "denied" }, "Open Settings", /^Calendar access is off/],
    [{ supported: true, state: "authorized" }, "Turn off", /^On\. Every calendar on this Mac/],
    [{ supported: true, state: "authorized", enabled: false }, "Turn on", /^Uses the calendars already on this Mac/],
    [{ supported: true, state: "not_determined" }, "Allow", /^Uses the calendars/],
  ])("Apple Calendar %j offers %s", (status, action, description) => {
    const row = appleRow(status, false, "Mac");
    expect(row.action).toBe(action);
    expect(row.description).toMatch(description);
    expect(appleRow(status, true, "Mac").action).toBe("Working…");
  });

  it("lists the Mac's calendars by account, Other last, and an unreadable Google status says so", async () => {
    fakeBridge({
      eventkit_status: () => ({ supported: true, state: "authorized" }),
      eventkit_calendars: () => [
        { id: "1", title: "Work", sourceTitle: "  ", kind: "local", included: true },
        { id: "2", title: "Birthdays", sourceTitle: "iCloud", kind: "birthday", included: false },
      ],
      api_get_calendar_connection_status: () => Promise.reject("offline"),
      api_get_microsoft_calendar_connection_status: () => ({ email: "a@b.c" }),
    });
    await open("calendar");
    expect([...document.querySelectorAll(".settings-calendar-group .settings-eyebrow")].map((e) => e.textContent)).toEqual(["iCloud", "Other"]);
    expect(document.body.textContent).toContain("Birthdays. Off by default.");
    expect(document.body.textContent).toContain("Connected as a@b.c");
    expect(toastError).toHaveBeenCalledWith("Failed to load Google Calendar connection status");
  });

  it("a calendar this build cannot sign in to says so instead of offering Connect; a connected one keeps Disconnect", async () => {
    fakeBridge({
      eventkit_status: () => ({ supported: false }),
      eventkit_calendars: () => [],
      api_get_calendar_connection_status: () => null,
      api_get_microsoft_calendar_connection_status: () => ({ email: "a@b.c" }),
      api_get_calendar_sign_in_availability: () => ({ google: false, microsoft: false }),
    });
    await open("calendar");
    expect(document.body.textContent).toContain("Google Calendar isn't available in this version of Brisel.");
    const labels = [...document.querySelectorAll("button")].map((b) => b.textContent);
    expect(labels).not.toContain("Connect");
    expect(labels).toContain("Disconnect");
  });
});

describe("Language page", () => {
  it("normalises a typed word and refuses a duplicate ignoring case", () => {
    expect(normalizeTerm("  Bergman   &   Co ")).toBe("Bergman & Co");
    const entries = withAdded([], { id: "dict-1", term: "Bergman & Co" });
    expect(isDuplicate("bergman & co", entries, null)).toBe(true);
    expect(canSave("bergman & co", entries, null)).toBe(false);
    expect(canSave("   ", entries, null)).toBe(false);
    // Changing: the same text is no change; a new case of its own text is.
    expect(canSave("Bergman & Co", entries, entries[0])).toBe(false);
    expect(canSave("BERGMAN & CO", entries, entries[0])).toBe(true);
  });

  function language(extra: CommandTable = {}) {
    const state = { terms: [] as { id: string; term: string }[], defaultLanguage: "da" };
    const bridge = fakeBridge({
      get_transcript_language_preferences: () => ({ default_language: state.defaultLanguage, quick_select_languages: [] }),
      set_transcript_default_language: (a) => void (state.defaultLanguage = a.language as string),
      list_dictionary_terms: () => state.terms,
      api_create_dictionary_term: (a) => {
        const entry = { id: `dict-${state.terms.length + 1}`, term: a.term as string };
        state.terms.push(entry);
        return entry;
      },
      get_app_preferences: () => ({ auto_add_to_dictionary: true }),
      api_list_voices: () => [],
      set_language_preference: () => null,
      ...extra,
    });
    return { ...bridge, state };
  }

  it("sets the back end's default language to auto, adds a word through the dialog and refuses its duplicate", async () => {
    const { state } = language();
    await open("language");
    expect(state.defaultLanguage).toBe("auto");

    await click(button("Add"));
    const input = () => document.querySelector("[role=dialog] input") as HTMLInputElement;
    const type = (text: string) =>
      act(() => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input(), text);
        input().dispatchEvent(new Event("input", { bubbles: true }));
      });
    type("  Bergman   &   Co ");
    await click(button("Save"));
    expect(state.terms).toEqual([{ id: "dict-1", term: "Bergman & Co" }]);
    expect(button("Bergman & Co")).toBeDefined();

    await click(button("Add"));
    type("bergman & co");
    expect(document.querySelector("[role=dialog]")!.textContent).toContain("That word is already in the list.");
    expect(button("Save").disabled).toBe(true);
  });

  it("shows a pinned language outside the short list as the fifth option", async () => {
    localStorage.setItem("summaryLanguageDefault", "FR");
    language();
    await open("language");
    const radios = [...document.querySelectorAll('[aria-label="Outcome written in"] [role=radio]')];
    const fifth = radios[4];
    expect(fifth.textContent).toBe("French");
    expect(fifth.getAttribute("aria-checked")).toBe("true");
  });

  it("a refused learning switch goes back without a toast", async () => {
    language({ set_app_preferences: () => Promise.reject("read-only") });
    await open("language");
    const toggle = switchOf("Learn the words I correct");
    await click(toggle);
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    expect(toastError).not.toHaveBeenCalled();
  });
});
