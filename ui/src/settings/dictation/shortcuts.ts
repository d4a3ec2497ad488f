// Dictation shortcuts as the settings show and record them: key lists in display order with the
// names this desktop's keyboards carry ("Ctrl+Alt+Space", not a Mac's symbols), and the fallback
// shortcut built from a key press in the page.

const MODIFIERS = ["Control", "Alt", "Shift", "Super", "Fn"] as const;
const SYMBOLS: Record<string, string> = { Control: "Ctrl", Alt: "Alt", Shift: "Shift", Super: "Super", Fn: "Fn" };

/** Modifiers first (Control, Alt, Shift, Super, Fn), other keys after them as given, joined by "+"; "—" for none. */
export function formatKeys(keys: readonly string[] | null | undefined): string {
  if (!keys || keys.length === 0) return "—";
  const rank = (k: string) => {
    const i = (MODIFIERS as readonly string[]).indexOf(k);
    return i === -1 ? MODIFIERS.length : i;
  };
  // A stable sort keeps the other keys in their given order.
  return [...keys]
    .sort((a, b) => rank(a) - rank(b))
    .map((k) => SYMBOLS[k] ?? k)
    .join("+");
}

/** A fallback text such as "Alt+Space", shown like a key list. */
export function formatFallback(text: string | null | undefined): string {
  return formatKeys(text ? text.split("+").filter((k) => k !== "") : []);
}

const NAMED: Record<string, string> = {
  Space: "Space",
  Enter: "Enter",
  Escape: "Escape",
  Tab: "Tab",
  Backspace: "Backspace",
  Delete: "Delete",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
  Home: "Home",
  End: "End",
  PageUp: "PageUp",
  PageDown: "PageDown",
  Comma: ",",
  Period: ".",
  Slash: "/",
  Semicolon: ";",
  Quote: "'",
  BracketLeft: "[",
  BracketRight: "]",
  Backslash: "\\",
  Minus: "-",
  Equal: "=",
  Backquote: "`",
};

/** The key name of a physical key code, or null for a key the fallback shortcut cannot use. */
export function keyFromCode(code: string): string | null {
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1];
  const fn = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (fn) return code;
  return NAMED[code] ?? null;
}

/**
 * How long to hold the hold shortcut before the dictation starts, as the back end arms it: a chord
 * of Ctrl, Alt, Shift and Super alone starts every desktop shortcut, so it waits 0.6 s for the key
 * that would make it one; any other chord starts after 0.15 s.
 */
export function holdTimeText(keys: readonly string[] | null | undefined): string | undefined {
  if (!keys || keys.length === 0) return undefined;
  const modifiersOnly = keys.every((k) => k === "Control" || k === "Alt" || k === "Shift" || k === "Super");
  return modifiersOnly
    ? "Hold them alone for 0.6 s: the microphone opens then. With another key they make an ordinary shortcut and nothing is heard."
    : "Hold them for 0.15 s: the microphone opens then, until you let go.";
}

export const META_ALONE = "The Super key can't be used here. Hold Ctrl, Alt or Shift and press another key.";
export const NEEDS_MODIFIER = "Hold a modifier (Ctrl, Alt or Shift) and press another key.";

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/** The combination a key press makes ("Super+K"), or the hint to show while listening goes on. */
export function fallbackCombination(e: KeyPress): { shortcut: string } | { error: string } {
  const modifiers = [e.ctrlKey && "Control", e.altKey && "Alt", e.shiftKey && "Shift", e.metaKey && "Super"].filter((m): m is string => !!m);
  const key = keyFromCode(e.code);
  if (key === null || modifiers.length === 0) return { error: e.key === "Meta" ? META_ALONE : NEEDS_MODIFIER };
  return { shortcut: [...modifiers, key].join("+") };
}
