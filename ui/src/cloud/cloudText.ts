// Turning the cloud service's state and errors into what the pages say. Every failure notice
// begins with the promise that the recording is kept: nothing the cloud does loses it.

export type CloudPhase = "uploading" | "transcribing" | "writing";
export type CloudFailureKind = "sign_in_required" | "upgrade_required" | "capacity" | "rate_limited" | "offline" | "other";

export interface CloudFailureNotice {
  title: string;
  body: string;
  primary: { action: "sign_in" | "retry"; label: string } | null;
}

/** A failure as text: a string as it is, an error's message, or the value as text. */
export function cloudErrorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e !== null && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") return (e as { message: string }).message;
  return String(e);
}

// First match wins; the order matters ("session expired" also says nothing about the network, but a
// 503 that mentions a connection is the service's capacity, not the user's network).
const RULES: [CloudFailureKind, RegExp][] = [
  ["sign_in_required", /not signed in|sign in (again|first|to)|sign_in_required|session (has )?expired|please sign in/],
  ["upgrade_required", /upgrade_required|update brisel|newer version of brisel|app is too old|426/],
  ["capacity", /is full for today/],
  ["rate_limited", /asked us to wait/],
  ["rate_limited", /rate.?limit|too many requests|429|slow down/],
  ["capacity", /busy|capacity|overloaded|unavailable|503|try again in a (few )?(minutes|moment)/],
  ["offline", /offline|no internet|network|connection|could not reach|unreachable|dns|failed to connect|timed? ?out/],
];

export function classifyCloudFailure(errorText: string | null | undefined): CloudFailureKind {
  const text = (errorText ?? "").toLowerCase();
  if (text === "") return "other";
  for (const [kind, pattern] of RULES) if (pattern.test(text)) return kind;
  return "other";
}

const TRY_AGAIN = { action: "retry", label: "Try again" } as const;

export const CLOUD_FAILURE_NOTICES: Record<CloudFailureKind, CloudFailureNotice> = {
  sign_in_required: {
    title: "Sign in to use Brisel Cloud.",
    body: "Your recording is kept. Sign in again, then it can be written up.",
    primary: { action: "sign_in", label: "Sign in" },
  },
  upgrade_required: {
    title: "Update Brisel to use the cloud.",
    body: "Your recording is kept. This version is too old for Brisel Cloud. Update Brisel, then it can be written up.",
    primary: null,
  },
  capacity: { title: "The cloud is busy right now.", body: "Your recording is kept. Try again in a few minutes.", primary: TRY_AGAIN },
  rate_limited: { title: "Too many requests at once.", body: "Your recording is kept. Wait a minute, then try again.", primary: TRY_AGAIN },
  offline: { title: "No connection to the cloud.", body: "Your recording is kept. Try again when you are online.", primary: TRY_AGAIN },
  other: { title: "The cloud could not write it up.", body: "Your recording is kept.", primary: TRY_AGAIN },
};

export function cloudFailureNotice(errorText: string | null | undefined): CloudFailureNotice {
  return CLOUD_FAILURE_NOTICES[classifyCloudFailure(errorText)];
}

/** Done over total, clamped to 0..1; null when the total is missing or not positive. */
export function fraction(done: number | null | undefined, total: number | null | undefined): number | null {
  if (total == null || !Number.isFinite(total) || total <= 0) return null;
  const d = done != null && Number.isFinite(done) ? done : 0;
  return Math.min(1, Math.max(0, d / total));
}

export interface CloudProgress {
  uploadFraction: number | null;
  transcribedSeconds: number | null;
  durationSeconds: number | null;
  transcriptArrived: boolean;
}

export function cloudPhase(p: CloudProgress): CloudPhase {
  const transcribed = p.transcribedSeconds ?? 0;
  if (p.durationSeconds != null && p.durationSeconds > 0 && transcribed >= p.durationSeconds - 1) return "writing";
  if (p.transcriptArrived || transcribed > 0 || (p.uploadFraction != null && p.uploadFraction >= 1)) return "transcribing";
  return "uploading";
}

export const CLOUD_PHASE_TEXTS: Record<CloudPhase, string> = {
  uploading: "Sending the recording…",
  transcribing: "Listening back in the cloud…",
  writing: "Writing it up…",
};

export function cloudPhaseText(phase: CloudPhase, uploadFraction: number | null = null): string {
  if (phase === "uploading" && uploadFraction != null) return `Sending the recording ${Math.round(uploadFraction * 100)}%`;
  return CLOUD_PHASE_TEXTS[phase];
}

/** A job may be cancelled until the cloud starts writing it up. */
export const cancellable = (phase: CloudPhase) => phase !== "writing";

/** The recording screen's line while a recording runs with cloud processing. */
export const CLOUD_RECORDING_TEXT = "Recording. It is written up after you stop, in the cloud.";
