// The Processing record page's sentences: the seven facts of a record of processing, filled in
// from the live configuration, and one line per audit event of a meeting.
import { format } from "date-fns";
import { deviceNoun } from "../../shell/device";
import { providerName } from "../settingsModel";
import { count, parseDay, periodText } from "./privacyText";

export interface FullProcessingRecord {
  device?: string;
  deviceKind?: string;
  transcription?: { engine?: string | null; provider?: string | null; model?: string | null; onDevice?: boolean | null } | null;
  outcome?: { provider?: string | null; model?: string | null; onDevice?: boolean | null; sendsTranscriptOffDevice?: boolean | null } | null;
  retention?: { audio?: string; text?: string } | null;
  destinations?: { name: string; host: string; sendsTranscript: boolean }[] | null;
  encryptedAtRest?: boolean | null;
  encryptedAtRestBy?: string | null;
  passcodeSet?: boolean | null;
  appLevelEncryption?: boolean | null;
  consentRegionsUsed?: string[] | null;
  processOn?: string | null;
}

const BUILTIN_PROVIDERS = new Set(["builtin-ai", "local-llama", "localllama"]);
const capitalised = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

export function somethingLeaves(r: FullProcessingRecord): boolean {
  return (r.destinations?.length ?? 0) > 0 || r.outcome?.sendsTranscriptOffDevice === true || r.transcription?.onDevice === false;
}

/** The transcription as named in a sentence: the model alone when it already names the engine. */
export function transcriptionText(engine: string, model: string): string {
  if (!model) return capitalised(engine);
  if (!engine || model.toLowerCase().includes(engine.toLowerCase())) return model;
  return `${capitalised(engine)} ${model}`;
}

/** The outcome model as named in a sentence; "" without a provider. */
export function outcomeText(provider: string, model: string): string {
  if (!provider) return "";
  if (BUILTIN_PROVIDERS.has(provider.toLowerCase())) return model ? `the built-in model ${model}` : "the built-in model";
  return model ? `${model} through ${providerName(provider)}` : providerName(provider);
}

function processingSentence(r: FullProcessingRecord, kind: string): string {
  if (r.processOn === "cloud") {
    return `Off this ${kind}, by Brisel Cloud. The audio is uploaded to Brisel Cloud, which sends it in pieces to OpenRouter to be transcribed and the outcome written.`;
  }
  const t = transcriptionText(r.transcription?.engine ?? "", r.transcription?.model ?? "");
  const o = outcomeText(r.outcome?.provider ?? "", r.outcome?.model ?? "");
  const tOn = r.transcription?.onDevice !== false;
  const oOn = r.outcome?.onDevice !== false;
  if (tOn && oOn) return o ? `On this ${kind}. Transcription with ${t}, outcomes with ${o}.` : `On this ${kind}. Transcription with ${t}. No outcome model is set up.`;
  const first = tOn ? `Transcription on this ${kind} with ${t}.` : `Transcription with ${t}, off this ${kind}.`;
  let second: string;
  if (!o) second = "No outcome model is set up.";
  else second = oOn ? `Outcomes on this ${kind} with ${o}.` : `Outcomes off this ${kind}, with ${o}.`;
  return `${first} ${second}`;
}

function storageSentence(r: FullProcessingRecord, kind: string): string {
  const parts: string[] = [];
  if (r.encryptedAtRest === true) {
    const by = r.encryptedAtRestBy === "fileVault" ? " by FileVault" : r.encryptedAtRestBy === "dataProtection" ? " by iOS Data Protection" : "";
    parts.push(`Application data, encrypted at rest${by}.`);
  } else if (r.encryptedAtRest === false && r.encryptedAtRestBy === "passcode") {
    parts.push(`Application data on this ${kind}. Set a passcode so iOS can encrypt what is stored on this ${kind}.`);
  } else if (r.encryptedAtRest === false) {
    parts.push(`Application data on this ${kind}. The disk is not encrypted.`);
  } else {
    parts.push(`Application data on this ${kind}.`);
  }
  const audio = r.retention?.audio ?? "keep";
  const text = r.retention?.text ?? "keep";
  parts.push(audio === "keep" ? "Recordings are kept." : `Recordings deleted after ${periodText(audio)}.`);
  parts.push(text === "keep" ? "Transcripts are kept." : `Transcripts deleted after ${periodText(text)}.`);
  if (r.processOn === "cloud") parts.push("The service deletes the audio when transcription ends, and the result within 24 hours or when this app deletes the job.");
  return parts.join(" ");
}

function recipientsSentence(r: FullProcessingRecord): string {
  if (!somethingLeaves(r) && r.processOn !== "cloud") return "None. No processor, no sub-processor, nothing transferred at all.";
  const parts: string[] = [];
  if (r.processOn === "cloud") {
    parts.push(
      "Brisel Cloud receives the audio. It uses OpenRouter as a sub-processor, which may pass requests to an upstream model provider it chooses. The transcript text goes to a language model to write the outcome.",
    );
  } else {
    if (r.transcription?.onDevice === false) parts.push(`${capitalised(r.transcription?.engine ?? "")} receives the audio to transcribe it.`);
    if (r.outcome?.sendsTranscriptOffDevice === true) parts.push(`${capitalised(providerName(r.outcome?.provider ?? ""))} receives the transcript text to write outcomes.`);
  }
  const destinations = r.destinations ?? [];
  if (destinations.length > 0) {
    const list = destinations.map((d) => `${d.name} (${d.host}, ${d.sendsTranscript ? "outcome and transcript" : "outcome only"})`).join("; ");
    parts.push(`Where you send a meeting: ${list}.`);
  }
  return parts.join(" ");
}

/** The record's seven rows, in order. */
export function recordRows(r: FullProcessingRecord): { title: string; sentence: string }[] {
  const kind = r.deviceKind || deviceNoun();
  const cloud = r.processOn === "cloud";
  const leaves = somethingLeaves(r);
  const regions = [...new Set(r.consentRegionsUsed ?? [])];
  return [
    {
      title: "Controller",
      sentence: cloud
        ? "You. Brisel Cloud processes this meeting on your behalf. The roles are pending legal sign-off."
        : "You. Brisel has no account and cannot see a single meeting.",
    },
    { title: "Processing", sentence: processingSentence(r, kind) },
    {
      title: "Legal basis",
      sentence:
        "Your own notes: legitimate interest. Participants: consent where the country requires it." + (regions.length ? ` Consent rules applied: ${regions.join(", ")}.` : ""),
    },
    { title: "Storage", sentence: storageSentence(r, kind) },
    { title: "Recipients", sentence: recipientsSentence(r) },
    {
      title: "Transfers",
      sentence: cloud
        ? "Not pinned to a region: processing is not limited to the EU. Brisel cannot tell which country the providers process it in."
        : leaves
          ? "To the recipients above. Brisel cannot tell which country they process it in."
          : "None. There is no third country to assess.",
    },
    {
      title: "Training",
      sentence: cloud
        ? "Brisel never trains anything on your audio or text. What OpenRouter and the model providers do with it is under their own terms."
        : leaves
          ? "Brisel never trains anything on your audio or text. What the recipients above do with it is under their own terms."
          : "Your audio and text never train anything, here or elsewhere.",
    },
  ];
}

export type AuditKind = "started" | "consent" | "transcribed" | "edited" | "outcomeWritten" | "outcomeSent" | "erased";

export interface AuditEvent {
  at: string;
  kind: AuditKind | string;
  detail?: Record<string, unknown> | null;
}

// Detail fields count only with the expected type: anything else is as if absent.
const num = (d: Record<string, unknown>, k: string) => (typeof d[k] === "number" && Number.isFinite(d[k]) ? (d[k] as number) : undefined);
const text = (d: Record<string, unknown>, k: string) => (typeof d[k] === "string" && d[k] !== "" ? (d[k] as string) : undefined);
const flag = (d: Record<string, unknown>, k: string) => (typeof d[k] === "boolean" ? (d[k] as boolean) : undefined);

export function auditEventTitle(event: AuditEvent): string {
  const d = event.detail && typeof event.detail === "object" ? event.detail : {};
  const parts: (string | undefined | false)[] = [];
  const lines = num(d, "lines");
  switch (event.kind) {
    case "started": {
      parts.push(text(d, "source") === "import" ? "Meeting imported" : "Meeting started");
      const languages = Array.isArray(d.languages) ? d.languages.filter((l): l is string => typeof l === "string" && l !== "") : [];
      if (languages.length) parts.push(languages.join(", "));
      break;
    }
    case "consent": {
      const agreed = num(d, "agreed");
      const participants = num(d, "participants");
      parts.push("Consent announced", text(d, "region"), agreed !== undefined && participants !== undefined && `${agreed}/${participants} agreed`);
      break;
    }
    case "transcribed": {
      const status = text(d, "status");
      if (status === "failed") parts.push("Transcription failed", text(d, "failure"));
      else parts.push(status === "partial" ? "Transcribed in part" : "Transcribed", lines !== undefined && count(lines, "line"), text(d, "model"));
      break;
    }
    case "edited":
      parts.push("Transcript corrected", lines !== undefined && count(lines, "line"));
      break;
    case "outcomeWritten": {
      const status = text(d, "status");
      const word =
        status === "completed" ? "Outcome written" : status === "failed" || status === "error" ? "Outcome failed" : status === "cancelled" ? "Outcome cancelled" : "Outcome being written";
      const provider = text(d, "provider");
      const merged = num(d, "notesMerged");
      parts.push(word, flag(d, "onDevice") === true ? "local model" : provider && providerName(provider), merged !== undefined && merged > 0 && `${count(merged, "note")} merged`);
      break;
    }
    case "outcomeSent": {
      const word = text(d, "event") === "transcription.completed" ? "Transcript" : "Outcome";
      const destination = text(d, "destination") ?? "a destination";
      const status = text(d, "status");
      if (status === "success") {
        parts.push(`${word} sent to ${destination}`, text(d, "sent") === "withTranscript" ? "with transcript" : "text only", flag(d, "consentIncluded") === true && "consent included");
      } else if (status === "pending") {
        parts.push(`${word} waiting to be sent to ${destination}`);
      } else {
        const attempts = num(d, "attempts");
        parts.push(`${word} could not be sent to ${destination}`, attempts !== undefined && attempts > 1 && `${attempts} attempts`);
      }
      break;
    }
    case "erased": {
      if (flag(d, "held") === true) return "Erasure request skipped · on legal hold";
      const removed = num(d, "linesRemoved");
      const replaced = num(d, "mentionsReplaced");
      parts.push(
        text(d, "mode") === "removeLines" ? "Lines removed" : "Name replaced",
        removed !== undefined && removed > 0 && count(removed, "line"),
        replaced !== undefined && replaced > 0 && `${count(replaced, "mention")} replaced`,
      );
      break;
    }
    default:
      parts.push(String(event.kind));
  }
  return parts.filter((p): p is string => typeof p === "string" && p !== "").join(" · ");
}

/** The event's time: "14:07" on the first event's day, else "5 Mar 14:07". */
export function eventTime(at: string, firstAt: string | undefined): string {
  const d = parseDay(at);
  if (!d) return "";
  const first = parseDay(firstAt);
  const sameDay = !!first && first.getFullYear() === d.getFullYear() && first.getMonth() === d.getMonth() && first.getDate() === d.getDate();
  return format(d, sameDay ? "HH:mm" : "d MMM HH:mm");
}

/** "5 Mar · 14:07", the picker's note for a meeting. */
export function meetingNote(startedAt: string): string {
  const d = parseDay(startedAt);
  return d ? format(d, "d MMM · HH:mm") : "";
}
