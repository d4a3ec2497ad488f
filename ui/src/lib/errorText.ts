// The shell rejects with texts; page code and tests may throw Errors. These read either.

/** The failure's text or Error message; "" for anything else, so callers can add their own wording. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return "";
}

/** Like `errorText`, but any other value is shown as JSON, so that nothing is lost from a message. */
export function describeError(e: unknown): string {
  const text = errorText(e);
  if (text !== "" || typeof e === "string" || e instanceof Error) return text;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}
