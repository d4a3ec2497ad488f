import { describe, expect, it } from "vitest";
import { isDialogOpen, isField, isInControl, shortcutAction, type KeyPress, type ShortcutContext } from "../../src/shell/keyboard";

const idle: ShortcutContext = { inField: false, inControl: false, dialogOpen: false, isRecording: false, isPaused: false, status: "idle" };
const recording: ShortcutContext = { ...idle, isRecording: true, status: "recording" };

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  code: key === " " ? "Space" : key.length === 1 ? `Key${key.toUpperCase()}` : key,
  repeat: false,
  command: false,
  alt: false,
  shift: false,
  ...mods,
});
const cmd = (key: string, mods: Partial<KeyPress> = {}) => press(key, { command: true, ...mods });

describe("shortcutAction", () => {
  it.each([
    // Space
    ["Space while idle asks the page", press(" "), idle, "play-pause"],
    ["Space while recording pauses", press(" "), recording, "pause"],
    ["Space while paused resumes", press(" "), { ...recording, isPaused: true }, "resume"],
    ["Space held down is left alone", press(" ", { repeat: true }), recording, null],
    ["Space in a field types a space", press(" "), { ...recording, inField: true }, null],
    ["Space on a button presses the button", press(" "), { ...recording, inControl: true }, null],
    ["Space with a dialog open is the dialog's", press(" "), { ...idle, dialogOpen: true }, null],
    ["other keys without Command are not ours", press("r"), idle, null],
    // Command-R
    ["Command-R while idle starts", cmd("r"), idle, "toggle-recording"],
    ["Command-R while recording stops", cmd("r"), recording, "stop"],
    ["Command-R while saving only swallows the key", cmd("r"), { ...idle, status: "saving" }, "swallow"],
    ["Command-R while starting only swallows the key", cmd("R"), { ...idle, status: "starting" }, "swallow"],
    ["Command-R in a field is left to the field", cmd("r"), { ...idle, inField: true }, null],
    ["Command-R with a dialog open is ignored", cmd("r"), { ...recording, dialogOpen: true }, null],
    // Command-F and comma work inside fields
    ["Command-F inside a field opens search", cmd("f"), { ...idle, inField: true }, "search"],
    ["Command-comma inside a field opens settings", cmd(","), { ...idle, inField: true }, "settings"],
    ["Command-E inside a field is left to the field", cmd("e"), { ...idle, inField: true }, null],
    // the page events
    ["Command-E exports", cmd("e"), idle, "export"],
    ["Command-Return sends", cmd("Enter"), idle, "send-default"],
    ["Command-T tags", cmd("t"), idle, "tag"],
    ["Command-I imports", cmd("i"), idle, "import"],
    ["Command-Return with a dialog open is the dialog's", cmd("Enter"), { ...idle, dialogOpen: true }, null],
    ["Command-F with a dialog open still searches", cmd("f"), { ...idle, dialogOpen: true }, "search"],
    // Shift and Option
    ["Command-Shift-S shares", cmd("S", { shift: true }), idle, "share"],
    ["Command-Shift-S by key code on another layout", cmd("ß", { shift: true, code: "KeyS" }), idle, "share"],
    ["Command-Shift-S in a field is ignored", cmd("S", { shift: true }), { ...idle, inField: true }, null],
    ["Command-Shift-S with a dialog open is ignored", cmd("S", { shift: true }), { ...idle, dialogOpen: true }, null],
    ["Command-Option-S is not share", cmd("s", { alt: true, code: "KeyS" }), idle, null],
    ["Command-Option-Shift-S is ignored", cmd("S", { alt: true, shift: true }), idle, null],
    ["Command-Option-Shift-R is ignored, even recording", cmd("R", { alt: true, shift: true }), recording, null],
    ["Command-Shift-R is not a recording key", cmd("R", { shift: true }), idle, null],
    ["an unknown Command key is left alone", cmd("q"), idle, null],
  ] as const)("%s", (_name, key, ctx, expected) => {
    expect(shortcutAction(key, ctx)).toBe(expected);
  });
});

describe("the targets", () => {
  it("tells fields, controls and open dialogs apart", () => {
    document.body.innerHTML = `
      <input id="input"><textarea id="area"></textarea><select id="sel"></select>
      <div contenteditable="true"><span id="editable">x</span></div>
      <button><span id="in-button">x</span></button><a href="#" id="link">x</a>
      <div role="tab" id="tab"></div><div role="switch" id="switch"></div><p id="plain">x</p>`;
    const el = (id: string) => document.getElementById(id);
    for (const id of ["input", "area", "sel", "editable"]) expect(isField(el(id)), id).toBe(true);
    expect(isField(el("plain"))).toBe(false);
    for (const id of ["in-button", "link", "tab", "switch"]) expect(isInControl(el(id)), id).toBe(true);
    expect(isInControl(el("plain"))).toBe(false);
    expect(isField(window)).toBe(false);

    expect(isDialogOpen()).toBe(false);
    document.body.insertAdjacentHTML("beforeend", `<div role="alertdialog"></div>`);
    expect(isDialogOpen()).toBe(true);
    document.body.innerHTML = "";
  });
});
