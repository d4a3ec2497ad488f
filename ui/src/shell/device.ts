// The pages classify the device once. This program runs only as the desktop application, whose
// behaviour is the Mac's, so the texts say "Mac" ("on this Mac") wherever they name the device.

export type DeviceKind = "iphone" | "ipad" | "mac" | "other";

export function deviceKind(): DeviceKind {
  return "mac";
}

/** The word the pages use for this computer ("on this Mac"). */
export function deviceNoun(): string {
  return "Mac";
}
