// The global keyboard shortcuts as one decision: a key-down and what the page knows at that moment
// go in, the one thing to do comes out. The window listener (useKeyboardShortcuts) carries it out.
import { isBusy, type RecordingStatus } from "../recording/state/types";

/** The parts of a key-down the shortcuts read. */
export interface KeyPress {
  key: string;
  code: string;
  repeat: boolean;
  /** Command on a Mac; the desktop layer maps Control to it as well. */
  command: boolean;
  alt: boolean;
  shift: boolean;
}

export interface ShortcutContext {
  /** The target is editable content, an input, a text area or a select. */
  inField: boolean;
  /** The target sits inside a button, a link, or an element with role button, tab or switch. */
  inControl: boolean;
  /** The document holds an element with role dialog or alertdialog. */
  dialogOpen: boolean;
  isRecording: boolean;
  isPaused: boolean;
  status: RecordingStatus;
}

export type ShortcutAction =
  | "pause"
  | "resume"
  | "play-pause"
  | "stop"
  | "toggle-recording"
  | "search"
  | "export"
  | "send-default"
  | "tag"
  | "share"
  | "import"
  | "settings"
  | "swallow";

/** The action for a key-down, or null when the key is not ours (its default then runs). */
export function shortcutAction(key: KeyPress, ctx: ShortcutContext): ShortcutAction | null {
  if (!key.command) return spaceAction(key, ctx);
  if (key.alt && key.shift) return null;
  if (key.alt || key.shift) {
    if (ctx.inField || ctx.dialogOpen) return null;
    return key.shift && !key.alt && key.code === "KeyS" ? "share" : null;
  }
  const k = key.key.toLowerCase();
  if (ctx.inField && k !== "f" && k !== ",") return null;
  if (ctx.dialogOpen && (k === "enter" || k === "t" || k === "e" || k === "i" || k === "r")) return null;
  switch (k) {
    case "r":
      if (ctx.isRecording) return "stop";
      // Held while a start or a stop runs: the key must not start a second one, nor reload the page.
      return isBusy(ctx.status) ? "swallow" : "toggle-recording";
    case "f":
      return "search";
    case "e":
      return "export";
    case "enter":
      return "send-default";
    case "t":
      return "tag";
    case "i":
      return "import";
    case ",":
      return "settings";
    default:
      return null;
  }
}

function spaceAction(key: KeyPress, ctx: ShortcutContext): ShortcutAction | null {
  if (key.key !== " " && key.code !== "Space") return null;
  if (key.repeat || ctx.inField || ctx.dialogOpen || ctx.inControl) return null;
  if (ctx.isRecording) return ctx.isPaused ? "resume" : "pause";
  return "play-pause";
}

const FIELD_TAGS = new Set(["INPUT", "TEXTAREA", "SELECT"]);

export function isField(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (FIELD_TAGS.has(target.tagName)) return true;
  return target instanceof HTMLElement && (target.isContentEditable || target.closest("[contenteditable=''],[contenteditable='true']") !== null);
}

export function isInControl(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('button, a, [role="button"], [role="tab"], [role="switch"]') !== null;
}

export function isDialogOpen(doc: Document = document): boolean {
  return doc.querySelector('[role="dialog"], [role="alertdialog"]') !== null;
}
