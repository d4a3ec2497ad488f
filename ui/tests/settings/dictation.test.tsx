// The dictation sections: how shortcuts read, the fallback shortcut recorded in the page, and the
// back end's shortcut capture.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, removeBridge, render, settle, type CommandTable, clickOn as click } from "../shell/support";

const toastError = vi.hoisted(() => vi.fn());
const toastSuccess = vi.hoisted(() => vi.fn());
vi.mock("sonner", () => ({ toast: { error: toastError, success: toastSuccess } }));
const { formatKeys, formatFallback, keyFromCode, fallbackCombination, holdTimeText, META_ALONE, NEEDS_MODIFIER } = await import("../../src/settings/dictation/shortcuts");
const { DictationSections } = await import("../../src/settings/dictation/DictationSections");
const { SettingsNavContext } = await import("../../src/settings/settingsNav");

const rowButton = (title: string) => [...document.querySelectorAll("button.settings-value-row")].find((b) => b.querySelector(".settings-row-title")?.textContent === title) as HTMLButtonElement | undefined;
const rowText = (title: string) => [...document.querySelectorAll(".settings-row")].find((r) => r.querySelector(".settings-row-title")?.textContent === title)?.textContent ?? "";
const press = async (init: KeyboardEventInit) => {
  act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));
  await settle();
};

// The back end's defaults: three actions on three chords.
const DEFAULTS = {
  hold_shortcut: { keys: ["Alt", "Control"] },
  handsfree_shortcut: { keys: ["Alt", "Control", "Space"] },
  fallback_shortcut: "Control+Alt+Shift+Space",
  migrated_from_legacy: null,
};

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

describe("shortcut texts", () => {
  it.each([
    [["Fn"], "Fn"],
    [["Space", "Fn"], "Fn+Space"],
    [["Space", "Shift", "Control"], "Ctrl+Shift+Space"],
    [["K", "Super", "Alt"], "Alt+Super+K"],
    [[], "—"],
  ])("formatKeys(%j) is %s", (keys, shown) => expect(formatKeys(keys)).toBe(shown));

  it("reads a fallback text by its parts", () => expect(formatFallback("Alt+Space")).toBe("Alt+Space"));

  it.each([
    [["Alt", "Control"], "0.6 s"],
    [["Control", "Shift", "Super"], "0.6 s"],
    [["Fn"], "0.15 s"],
    [["Alt", "Space"], "0.15 s"],
  ])("the hold time of %j is %s", (keys, time) => expect(holdTimeText(keys)).toContain(time));

  it.each([
    ["KeyK", "K"],
    ["Digit7", "7"],
    ["F24", "F24"],
    ["F25", null],
    ["ArrowLeft", "Left"],
    ["Backslash", "\\"],
    ["Backquote", "`"],
    ["MetaLeft", null],
    ["NumpadAdd", null],
  ])("key code %s is %j", (code, key) => expect(keyFromCode(code)).toBe(key));

  const k = { key: "k", code: "KeyK", ctrlKey: false, altKey: false, shiftKey: false, metaKey: false };
  it.each([
    [{ ...k, metaKey: true }, { shortcut: "Super+K" }],
    [{ ...k, ctrlKey: true, shiftKey: true, metaKey: true }, { shortcut: "Control+Shift+Super+K" }],
    [k, { error: NEEDS_MODIFIER }],
    [{ ...k, key: "Meta", code: "MetaLeft", metaKey: true }, { error: META_ALONE }],
  ])("key press %#", (e, made) => expect(fallbackCombination(e)).toEqual(made));
});

describe("dictation sections", () => {
  async function open(extra: CommandTable = {}, backend = "native") {
    const bridge = fakeBridge({
      get_dictation_preferences: () => DEFAULTS,
      get_dictation_backend_status: () => ({ backend, permission: "granted" }),
      get_app_preferences: () => ({ always_show_hud: false }),
      start_shortcut_capture: () => null,
      cancel_shortcut_capture: () => null,
      set_dictation_fallback_shortcut: () => null,
      ...extra,
    });
    const openPage = vi.fn();
    const rendered = await render(
      <SettingsNavContext.Provider value={{ device: "mac", open: openPage }}>
        <DictationSections />
      </SettingsNavContext.Provider>,
    );
    await settle();
    return { bridge, openPage, rendered };
  }

  it("shows the defaults", async () => {
    await open();
    expect(rowText("Shortcut")).toContain("Hold Ctrl+Alt");
    expect(rowText("Shortcut")).toContain("Hold them alone for 0.6 s: the microphone opens then.");
    expect(rowText("Hands-free")).toContain("Ctrl+Alt+Space");
    expect(rowText("Fallback shortcut")).toContain("Ctrl+Alt+Shift+Space");
    expect(rowText("Fallback shortcut")).not.toContain("Ctrl+Alt+Space");
  });

  it("records the fallback: a key alone and the Meta key alone keep listening, Command and K saves Super+K", async () => {
    const { bridge } = await open();
    await click(rowButton("Fallback shortcut")!);
    await press({ key: "k", code: "KeyK" });
    expect(rowText("Fallback shortcut")).toContain(NEEDS_MODIFIER);
    await press({ key: "Meta", code: "MetaLeft", metaKey: true });
    expect(rowText("Fallback shortcut")).toContain(META_ALONE);
    expect(bridge.calls("set_dictation_fallback_shortcut")).toEqual([]);
    await press({ key: "k", code: "KeyK", metaKey: true });
    expect(bridge.calls("set_dictation_fallback_shortcut")).toEqual([{ shortcut: "Super+K" }]);
    expect(toastSuccess).toHaveBeenCalledWith("Fallback shortcut updated", { description: "Super+K" });
  });

  it("restarts a running capture, keeps the other row closed meanwhile, and cancels on Escape and on leaving", async () => {
    const { bridge, rendered } = await open();
    await click(rowButton("Hands-free")!);
    expect(bridge.calls("start_shortcut_capture")).toEqual([{ target: "handsfree" }]);
    expect(rowButton("Shortcut")).toBeUndefined();
    bridge.emit("dictation-capture-update", { keys: ["Fn"], finalized: false });
    expect(rowText("Hands-free")).toContain("Fn");
    await click(rowButton("Hands-free")!);
    expect(bridge.calls("cancel_shortcut_capture")).toEqual([{ reason: "restart" }]);
    expect(bridge.calls("start_shortcut_capture")).toHaveLength(2);
    await press({ key: "Escape", code: "Escape" });
    expect(bridge.calls("cancel_shortcut_capture")).toEqual([{ reason: "restart" }, { reason: "escape" }]);
    await click(rowButton("Shortcut")!);
    rendered.unmount();
    await settle();
    expect(bridge.calls("cancel_shortcut_capture").at(-1)).toEqual({ reason: "unmount" });
  });

  it("saves a finished capture and reads the preferences again", async () => {
    const { bridge } = await open({ commit_shortcut_capture: () => ({ keys: ["Control", "Alt"] }) });
    await click(rowButton("Shortcut")!);
    await act(async () => bridge.emit("dictation-capture-update", { keys: ["Alt", "Control"], finalized: true }));
    await settle();
    expect(bridge.calls("commit_shortcut_capture")).toEqual([{ target: "hold" }]);
    expect(toastSuccess).toHaveBeenCalledWith("Shortcut updated", { description: "Ctrl+Alt" });
    expect(bridge.calls("get_dictation_preferences")).toHaveLength(2);
  });

  it("offers neither main shortcut with the fallback backend", async () => {
    await open({}, "fallback");
    expect(rowButton("Shortcut")).toBeUndefined();
    expect(rowButton("Hands-free")).toBeUndefined();
    expect(rowText("Shortcut")).toContain("Not active right now. The fallback shortcut is used.");
    expect(rowText("The shortcuts can't be heard here")).toContain("XInput 2");
    expect(document.body.textContent).not.toContain("System Settings");
  });

  const HELD = { text: "Alt+Tab", registered: false, reason: "another program holds this key combination" };
  const withShortcut = (shortcut: unknown, backend = "native") => ({ get_dictation_backend_status: () => ({ backend, permission: "granted", shortcut }) });
  const actionButton = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label) as HTMLButtonElement | undefined;

  it("says when the desktop refused the fallback shortcut, and how to choose another key", async () => {
    const { bridge } = await open(withShortcut(HELD, "fallback"));
    expect(rowText("The fallback shortcut does not work")).toContain(
      "Alt+Tab can't be used: another program holds this key combination. Choose another key for the fallback shortcut.",
    );
    expect(rowText("Fallback shortcut")).toContain("Not working right now. Choose another key.");
    await click(actionButton("Choose another key")!);
    expect(rowText("Fallback shortcut")).toContain("Listening…");
    await press({ key: "k", code: "KeyK", ctrlKey: true });
    expect(bridge.calls("set_dictation_fallback_shortcut")).toEqual([{ shortcut: "Control+K" }]);
  });

  it("shows the fallback shortcut that serves, which may be a later default", async () => {
    await open(withShortcut({ text: "Control+Super+Space", registered: true, reason: null }));
    expect(rowText("Fallback shortcut")).toContain("Ctrl+Super+Space");
    expect(rowText("Fallback shortcut")).toContain("In use now, because this keyboard has no key for the shortcut above.");
    expect(rowText("The fallback shortcut does not work")).toBe("");
  });

  it("reads the status again after a refused save, so the refusal shows", async () => {
    let status: unknown = null;
    const { bridge } = await open({
      get_dictation_backend_status: () => ({ backend: "fallback", permission: "granted", shortcut: status }),
      set_dictation_fallback_shortcut: () => {
        status = HELD;
        return Promise.reject("Failed to register shortcut 'Alt+Tab': another program holds this key combination");
      },
    });
    expect(rowText("The fallback shortcut does not work")).toBe("");
    await click(rowButton("Fallback shortcut")!);
    await press({ key: "Tab", code: "Tab", altKey: true });
    await settle();
    expect(toastError).toHaveBeenCalledWith("Failed to save fallback shortcut", expect.anything());
    expect(bridge.calls("get_dictation_backend_status")).toHaveLength(2);
    expect(rowText("The fallback shortcut does not work")).toContain("another program holds this key combination");
  });

  it("shows only the load error when the preferences cannot be read", async () => {
    await open({ get_dictation_preferences: () => Promise.reject("broken") });
    expect(rowText("Shortcut")).toContain("The dictation settings could not be loaded.");
    expect(rowText("Hands-free")).toBe("");
  });
});
