// What a failed recording start means for the page.

export type StartOutcome =
  | { status: "recording" }
  | { status: "error"; message: string; alert?: string };

/** The status after a start failed with `error`. */
export function startFailure(error: unknown): StartOutcome {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : JSON.stringify(error);
  // A recording is already live: show it, and leave it untouched.
  if (text.includes("already in progress")) return { status: "recording" };
  if (text.includes("TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED")) {
    return {
      status: "error",
      message: "Speech recognition could not initialize. Restart Brisel. If the problem continues, repair or reinstall the app.",
    };
  }
  return { status: "error", message: text, alert: `Failed to start recording.\n\n${text}` };
}
