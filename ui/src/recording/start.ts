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

export interface TranscriptionError {
  phase?: string;
  error?: string;
  userMessage?: string;
  actionable?: boolean;
}

/**
 * Whether a "transcription-error" ends the running recording. An error while recording stops it
 * through the normal stop, so the back end never keeps recording behind an idle page and the lines
 * that arrived are saved; start-up errors answer the start command and are shown there.
 */
export function stopsRecording(error: TranscriptionError | null | undefined, live: boolean): boolean {
  return live && error?.phase === "active";
}
