// The destinations ("Send to") as the settings pages show them: the short address, the status
// line, the kind prefix, the form's gating and the send-rule options. Plain data and functions.
import type { DestinationTestResult } from "../../sessions/webhookService";

export interface LastResult {
  ok: boolean;
  status?: string | null;
  response_status_code?: number | null;
}

export interface Destination {
  id: string;
  name: string;
  url: string;
  enabled: boolean;
  send_transcript: boolean;
  auto_tag?: string | null;
  last_result?: LastResult | null;
}

/** The host, with at most the first and last path segments around an ellipsis; other text unchanged. */
export function shortUrl(url: string): string {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return url;
  }
  if (!parsed.host) return url;
  const segments = parsed.pathname.split("/").filter((s) => s !== "");
  if (segments.length === 0) return parsed.host;
  if (segments.length <= 2) return `${parsed.host}/${segments.join("/")}`;
  return `${parsed.host}/${segments[0]}/…/${segments[segments.length - 1]}`;
}

export function hasFailed(d: Pick<Destination, "last_result">): boolean {
  return !!d.last_result && d.last_result.ok === false;
}

export function statusText(d: Pick<Destination, "url" | "send_transcript" | "last_result">): string {
  let text = `${shortUrl(d.url)} · ${d.send_transcript ? "Outcome + transcript" : "Outcome"}`;
  const last = d.last_result;
  if (last && !last.ok) {
    const code = typeof last.response_status_code === "number" ? ` ${last.response_status_code}` : "";
    text += ` · last send failed${code}, ${last.status === "pending" ? "retrying" : "no more retries"}`;
  }
  return text;
}

export function kindPrefix(d: Pick<Destination, "name" | "send_transcript">): string {
  const name = d.name.toLowerCase();
  if (name.includes("kavrin")) return "Actions become agent tasks · ";
  if (name.includes("pipedrive")) return d.send_transcript ? "Webhook, outcome and transcript · " : "Webhook, outcome only · ";
  return "";
}

/** The secret as the form shows it: long ones by their first 8 and last 9 characters. */
export function abbreviateSecret(secret: string): string {
  return secret.length > 20 ? `${secret.slice(0, 8)}…${secret.slice(-9)}` : secret;
}

export type TestState = { kind: "untested" } | { kind: "running" } | { kind: "done"; result: DestinationTestResult };

export function canSaveDestination(name: string, test: TestState, saving: boolean): boolean {
  return test.kind === "done" && test.result.ok && name.trim() !== "" && !saving;
}

export function testButtonLabel(test: TestState): string {
  if (test.kind === "running") return "Sending a sample…";
  if (test.kind === "done") return test.result.ok ? "Test passed · send again" : "Test failed · try again";
  return "Send a test payload";
}

/** The status block under the test button, one entry per line. */
export function testResultLines(url: string, r: DestinationTestResult): string[] {
  const answer = typeof r.status_code === "number" ? `${r.status_code} ${r.status_text ?? ""}`.trim() : r.error || "No answer";
  const lines = [`POST ${shortUrl(url)}`, `${answer} · ${r.elapsed_ms} ms · sample payload, no real meeting`];
  if (r.detail) lines.push(`“${r.detail}”`);
  return lines;
}

export interface RuleOption {
  value: string;
  label: string;
  note: string;
}

const same = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

/** The rule sheet's options for one destination, and which one is marked. */
export function ruleOptions(destination: Destination, all: readonly Destination[], tags: readonly string[]): { options: RuleOption[]; selected: string } {
  const own = destination.auto_tag ?? "";
  const names = own && !tags.some((t) => same(t, own)) ? [own, ...tags] : [...tags];
  const options: RuleOption[] = [{ value: "", label: "Ask each time", note: "Nothing is sent until you press Share." }];
  for (const tag of names) {
    const holder = all.find((d) => d.id !== destination.id && d.auto_tag && same(d.auto_tag, tag));
    options.push({
      value: tag,
      label: `Automatic for ${tag}`,
      note: holder ? `Now automatic for ${holder.name}. Choosing it moves the rule here.` : `Sends every ${tag} meeting as soon as its outcome is written.`,
    });
  }
  const selected = own ? (names.find((t) => same(t, own)) ?? own) : "";
  return { options, selected };
}

/** A stored event_types text as a list; unreadable text is no events. */
export function parseEventTypes(text: unknown): string[] {
  if (typeof text !== "string") return [];
  try {
    const value = JSON.parse(text);
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
  } catch {
    return [];
  }
}

export function eventTypeLabel(name: string): string {
  return name === "transcription.completed" ? "Transcription completed" : name;
}
