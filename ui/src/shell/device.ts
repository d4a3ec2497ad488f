/** The word the pages use for this computer ("on this Mac"). */
export function deviceNoun(): string {
  return "Mac";
}
