// What the import takes, by extension, and the small rules and texts of the import dialog.

export const RECORDING_EXTENSIONS = [
  "mp4", "m4a", "m4b", "mov", "3gp", "wav", "mp3", "flac", "ogg", "oga", "opus", "aac", "aiff", "aif", "caf", "amr", "3ga", "mkv", "webm", "wma",
] as const;
export const TRANSCRIPT_EXTENSIONS = ["srt", "vtt", "txt"] as const;

/** The display names for messages, recordings first, then transcripts. */
export const FORMAT_NAMES = [
  "MP4", "M4A", "M4B", "MOV", "3GP", "WAV", "MP3", "FLAC", "OGG", "OGA", "Opus", "AAC", "AIFF", "AIF", "CAF", "AMR", "3GA", "MKV", "WebM", "WMA",
  "SRT", "VTT", "TXT",
] as const;

export const SUPPORTED_FORMATS_TEXT = `Supported formats: ${FORMAT_NAMES.join(", ")}`;

/** The text after the last slash or backslash. */
export const fileNameOf = (path: string) => path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);

/** The lower-cased extension, when the name's last point is neither its first nor its last character. */
export function extensionOf(path: string): string | null {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf(".");
  if (dot <= 0 || dot === name.length - 1) return null;
  return name.slice(dot + 1).toLowerCase();
}

const SUPPORTED = new Set<string>([...RECORDING_EXTENSIONS, ...TRANSCRIPT_EXTENSIONS]);

export function isImportable(path: string): boolean {
  const ext = extensionOf(path);
  return ext !== null && SUPPORTED.has(ext);
}

export const isTranscriptFormat = (format: string) => (TRANSCRIPT_EXTENSIONS as readonly string[]).includes(format.toLowerCase());

/** The file name without its last extension: the title the dialog suggests. */
export function suggestedTitle(path: string): string {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

const STAGES: Record<string, string> = {
  copying: "Copying the file",
  decoding: "Decoding audio",
  resampling: "Decoding audio",
  vad: "Transcribing on device",
  transcribing: "Transcribing on device",
  saving: "Saving the meeting",
};

/** The sidebar's step text for an import stage. */
export function stageText(stage: string | null | undefined): string {
  if (!stage) return "Reading the file where it sits.";
  return STAGES[stage] ?? stage;
}

/** A progress value as a whole percent in 0..100; 0 for anything not a finite number. */
export function jobPercent(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? Math.max(0, Math.min(100, Math.round(value))) : 0;
}

export const IMPORT_LANGUAGES: readonly [string, string][] = [
  ["auto", "Auto Detect (Original Language)"], ["auto-translate", "Auto Detect (Translate to English)"], ["en", "English"], ["zh", "Chinese"],
  ["de", "German"], ["es", "Spanish"], ["ru", "Russian"], ["ko", "Korean"], ["fr", "French"], ["ja", "Japanese"], ["pt", "Portuguese"],
  ["tr", "Turkish"], ["pl", "Polish"], ["ca", "Catalan"], ["nl", "Dutch"], ["ar", "Arabic"], ["sv", "Swedish"], ["it", "Italian"],
  ["id", "Indonesian"], ["hi", "Hindi"], ["fi", "Finnish"], ["vi", "Vietnamese"], ["he", "Hebrew"], ["uk", "Ukrainian"], ["el", "Greek"],
  ["ms", "Malay"], ["cs", "Czech"], ["ro", "Romanian"], ["da", "Danish"], ["hu", "Hungarian"], ["ta", "Tamil"], ["no", "Norwegian"],
  ["th", "Thai"], ["ur", "Urdu"], ["hr", "Croatian"], ["bg", "Bulgarian"], ["lt", "Lithuanian"],
];

/** Today as yyyy-mm-dd in local time. */
export function todayText(now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

export interface FileInfo {
  path: string;
  filename: string;
  duration_seconds: number;
  size_bytes: number;
  format: string;
}

/** A file's size as people read it: whole kilobytes under a megabyte, else megabytes (one decimal under ten). */
export function sizeText(bytes: number): string {
  const b = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (b < 1048576) return `${Math.max(1, Math.round(b / 1024))} KB`;
  const mb = b / 1048576;
  return mb < 10 ? `${(Math.round(mb * 10) / 10).toLocaleString("en-US")} MB` : `${Math.round(mb)} MB`;
}

/** A recording's length: whole seconds under a minute, else minutes. */
export function lengthText(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  return s < 59.5 ? `${Math.max(1, Math.round(s))} s` : `${Math.round(s / 60)} min`;
}

/** "<length> · <size>", or "Transcript · <size>": what the file is, as it is (a 6 s clip is not "1 min"). */
export function fileLine(info: FileInfo): string {
  if (isTranscriptFormat(info.format)) return `Transcript · ${sizeText(info.size_bytes)}`;
  return `${lengthText(info.duration_seconds)} · ${sizeText(info.size_bytes)}`;
}

export interface ImportRequest {
  sourcePath: string;
  title: string;
  language: string | null;
  model: string;
  provider: string;
  tag: string | null;
  createdAt: string | null;
}

export interface ImportForm {
  title: string;
  date: string;
  tag: string | null;
  language: string;
  /** The chosen model entry, "<provider>:<name>", or "" when none. */
  modelChoice: string;
}

/** The start request for `file` from the dialog's fields; `fallback` is the transcription configuration. */
export function importRequest(file: FileInfo, form: ImportForm, fallback: { provider: string; model: string }, now: Date = new Date()): ImportRequest {
  const at = form.modelChoice.indexOf(":");
  const provider = at > 0 ? form.modelChoice.slice(0, at) : fallback.provider;
  const model = at > 0 ? form.modelChoice.slice(at + 1) : fallback.model;
  const createdAt = /^\d{4}-\d{2}-\d{2}$/.test(form.date) && form.date !== todayText(now) ? form.date : null;
  return {
    sourcePath: file.path,
    title: form.title.trim() || suggestedTitle(file.filename || file.path),
    language: provider === "parakeet" || form.language === "auto" ? null : form.language,
    model,
    provider,
    tag: form.tag,
    createdAt,
  };
}
