// The pages classify the device once. This program runs only as the desktop application, whose
// behaviour is the Mac's, so every rule that depends on the device kind is the Mac one. The texts,
// though, state what is true of the computer they run on: a Linux desktop, so the device word in
// sentences is "computer" ("on this computer"), key labels name the keys this desktop binds, and
// the system's name is Linux.

export type DeviceKind = "iphone" | "ipad" | "mac" | "other";

export function deviceKind(): DeviceKind {
  return "mac";
}

/** The word the pages use for this computer in sentences ("on this computer"). */
export function deviceNoun(): string {
  return "computer";
}

/** The operating system's name, as the settings footer shows it. */
export const SYSTEM_NAME = "Linux";

/** The modifier of the application's shortcuts, as a key label shows it ("Ctrl+R"). */
export const SHORTCUT_MODIFIER = "Ctrl";

/** The label of a shortcut: the modifier, any further keys, then the key ("Ctrl+Shift+S"). */
export function shortcutLabel(key: string, ...more: string[]): string {
  return [SHORTCUT_MODIFIER, ...more, key].join("+");
}
