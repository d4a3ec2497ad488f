// The rules of signing in to Brisel Cloud with an e-mailed code: what the fields accept and how a
// failed step is told.
import { classifyCloudFailure } from "../../cloud/cloudText";
import type { CloudStatus } from "../../cloud/cloudService";

export const CODE_LENGTH = 6;

/** The code as typed: digits only, at most six; anything else is dropped. */
export function codeDigits(text: string): string {
  return text.replace(/\D/g, "").slice(0, CODE_LENGTH);
}

/** Some characters, one at-sign, some characters, a dot and some characters; no white space. */
export function looksLikeEmail(text: string): boolean {
  return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text.trim());
}

export const NOT_AN_EMAIL = "That does not look like an email address.";

export type SignInFailure = "wrong_code" | "too_many_attempts" | "rate_limited" | "offline" | "bad_email" | "other";

export function classifySignInFailure(text: string): SignInFailure {
  const t = text.toLowerCase();
  if (/too many (attempts|tries)|attempts exceeded/.test(t)) return "too_many_attempts";
  if (/(invalid|wrong|incorrect|expired)[ _-]?(code|otp)|code[ _-]?(is |has )?(invalid|wrong|incorrect|expired)|invalid_code|code_expired/.test(t)) return "wrong_code";
  if (/(invalid|bad)[ _-]?e-?mail|e-?mail[ _-]?(address )?(is )?(invalid|not valid)/.test(t)) return "bad_email";
  const kind = classifyCloudFailure(text);
  if (kind === "rate_limited") return "rate_limited";
  if (kind === "offline") return "offline";
  return "other";
}

export function signInErrorText(text: string): string {
  switch (classifySignInFailure(text)) {
    case "wrong_code":
      return "That code is wrong or has expired. Check it, or start over for a new one.";
    case "too_many_attempts":
      return "Too many tries with this code. Start over to get a new one.";
    case "rate_limited":
      return "Too many requests just now. Wait a minute, then try again.";
    case "offline":
      return "Brisel Cloud could not be reached. Try again when you are online.";
    case "bad_email":
      return "The service did not accept that email address.";
    default:
      return text ? `Could not sign in. ${text}` : "Could not sign in.";
  }
}

/** Who the application is signed in as, for the developer block. */
export function statusSummary(status: CloudStatus | null): string {
  if (!status) return "Unknown";
  if (!status.signedIn) return "Not signed in";
  if (status.tokenKind === "static") return "Beta key";
  return status.account?.email || "Signed in";
}
