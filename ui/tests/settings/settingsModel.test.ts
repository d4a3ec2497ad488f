import { afterEach, describe, expect, it } from "vitest";
import {
  breadcrumb,
  calendarSummary,
  dataFlowSentence,
  destinationsSummary,
  escapeClosesSettings,
  footerSentence,
  isSettingsRoute,
  resolveSettingsPage,
  retentionSummary,
  settingsRoutes,
  tabOf,
  themeSummary,
  visibleTabs,
  CLOUD_SENTENCE,
} from "../../src/settings/settingsModel";

const OFF = { privacyTools: true, briselCloud: false };
const ON = { privacyTools: true, briselCloud: true };

describe("routes and pages", () => {
  it.each([
    ["/settings", "general", "general", "General"],
    ["/settings/vocabulary", "language", "general", "General › Language"],
    ["/settings/language", "language", "general", "General › Language"],
    ["/settings/models", "developer", "developer", "Computer"],
    ["/settings/dictation", "developer", "developer", "Computer"],
    ["/settings/retention", "privacy", "privacy", "Privacy"],
    ["/settings/calendar", "calendar", "calendar", "Meetings"],
    // Without the cloud build the cloud route opens General.
    ["/settings/cloud", "general", "general", "General"],
  ])("%s opens %s under %s (%s)", (route, page, tab, crumb) => {
    const key = resolveSettingsPage(settingsRoutes[route], OFF);
    expect(key).toBe(page);
    expect(tabOf(key)).toBe(tab);
    expect(breadcrumb(key)).toBe(crumb);
  });

  it("opens the cloud tab and its sub-page only in the cloud build; unknown keys open General", () => {
    expect(resolveSettingsPage("cloud", ON)).toBe("cloud");
    expect(resolveSettingsPage("processOn", OFF)).toBe("general");
    expect(resolveSettingsPage("nonsense", ON)).toBe("general");
    expect(breadcrumb("erase")).toBe("Privacy › Remove a person");
    expect(visibleTabs(OFF).map((t) => t.label)).toEqual(["General", "Meetings", "Notifications", "Send to", "Privacy", "Computer"]);
    expect(visibleTabs(ON).map((t) => t.key)).toContain("cloud");
  });

  it.each([
    ["/settings", true],
    ["/settings/privacy/", true],
    ["/settings/vocabulary//", true],
    ["/settings/unknown", false],
    ["/settingsx", false],
    ["/", false],
  ])("isSettingsRoute(%s) is %s", (path, expected) => {
    expect(isSettingsRoute(path)).toBe(expected);
  });
});

describe("summaries", () => {
  it.each([
    [[], "None"],
    [["A"], "A"],
    [["A", "B"], "A, B"],
    [["A", "B", "C"], "A, B +1"],
    [["A", "B", "C", "D"], "A, B +2"],
  ])("destinations %j read %s", (names, text) => {
    expect(destinationsSummary(names)).toBe(text);
  });

  it("names the connected calendars in a fixed order, the theme and the retention period", () => {
    expect(calendarSummary({ apple: true, google: false, microsoft: true })).toBe("Apple, Outlook");
    expect(calendarSummary({ apple: false, google: false, microsoft: false })).toBe("Off");
    expect(themeSummary("system")).toBe("System");
    expect(retentionSummary("30d")).toBe("30 days");
    expect(retentionSummary("keep")).toBe("Keep");
    expect(retentionSummary(undefined)).toBe("");
  });
});

describe("where audio and text go", () => {
  const onDevice = { onDevice: true, engine: "parakeet" };
  it.each([
    ["cloud processing", { processOn: "cloud", transcription: onDevice }, CLOUD_SENTENCE],
    [
      "a remote outcome provider",
      { transcription: onDevice, outcome: { onDevice: false, provider: "OPENROUTER" } },
      "The transcript text goes to OpenRouter to write outcomes. The audio stays here.",
    ],
    [
      "an on-device model that still sends the transcript",
      { transcription: onDevice, outcome: { onDevice: true, provider: "custom-openai", sendsTranscriptOffDevice: true } },
      "The transcript text goes to a custom endpoint to write outcomes. The audio stays here.",
    ],
    ["an unknown provider as it is", { transcription: onDevice, outcome: { onDevice: false, provider: "acme" } }, "The transcript text goes to acme to write outcomes. The audio stays here."],
    ["audio off the device", { transcription: { onDevice: false, engine: "groq" }, outcome: { onDevice: true } }, "The audio goes to Groq to be transcribed."],
    ["nothing leaving", { transcription: onDevice, outcome: { onDevice: true, provider: "ollama", sendsTranscriptOffDevice: false } }, ""],
  ])("%s", (_, record, sentence) => {
    expect(dataFlowSentence(record)).toBe(sentence);
  });

  it("says the audio stays when nothing leaves", () => {
    const local = { transcription: { onDevice: true }, outcome: { onDevice: true } };
    expect(footerSentence(local, "Mac", OFF)).toBe("Audio never leaves the Mac.");
    expect(footerSentence(local, "Mac", ON)).toBe("Audio stays on the Mac unless cloud processing is on. Cloud otherwise syncs only the text.");
  });
});

describe("Escape", () => {
  afterEach(() => {
    document.body.innerHTML = "";
  });
  const make = (html: string) => {
    document.body.innerHTML = html;
    return document.getElementById("t")!;
  };
  const key = (target: EventTarget, defaultPrevented = false) => ({ key: "Escape", defaultPrevented, target });

  it.each([
    ["a text input", '<input id="t">', false],
    ["a text area", '<textarea id="t"></textarea>', false],
    ["a select", '<select id="t"></select>', false],
    ["an editable element", '<div contenteditable="true"><span id="t">x</span></div>', false],
    ["an open dialog", '<button id="t"></button><div role="dialog"></div>', false],
    ["an open alert", '<button id="t"></button><div role="alertdialog"></div>', false],
    ["a button with nothing open", '<button id="t"></button>', true],
  ])("from %s closes: %s", (_, html, closes) => {
    expect(escapeClosesSettings(key(make(html)))).toBe(closes);
  });

  it("ignores an event already handled and other keys", () => {
    const target = make('<button id="t"></button>');
    expect(escapeClosesSettings(key(target, true))).toBe(false);
    expect(escapeClosesSettings({ key: "Enter", defaultPrevented: false, target })).toBe(false);
  });
});
