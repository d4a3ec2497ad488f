// The recording screen's rules and texts, kept pure so they are checked without a page.
import type { LiveLine } from "../recording/transcript/transcriptBuffer";

function unit(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

/** A duration in words: "1 hour 2 minutes", "3 minutes 4 seconds", "0 seconds". */
export function durationWords(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(totalSeconds) ? totalSeconds : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const parts: string[] = [];
  if (h > 0) parts.push(unit(h, "hour"));
  if (m > 0) parts.push(unit(m, "minute"));
  if (h === 0 && sec > 0) parts.push(unit(sec, "second"));
  return parts.length > 0 ? parts.join(" ") : unit(sec, "second");
}

/** The clock's accessible label. */
export function clockLabel(totalSeconds: number): string {
  return `Recorded ${durationWords(totalSeconds)}`;
}

/** What the live region says: the elapsed whole minutes, nothing in the first minute or while paused. */
export function liveRegionText(totalSeconds: number, paused: boolean): string {
  if (paused || !(totalSeconds >= 60)) return "";
  return `Recording, ${durationWords(Math.floor(totalSeconds / 60) * 60)}`;
}

export interface LevelBar {
  height: number;
  opacity: number;
  period: number;
  delay: number;
}

/** The 48 bars of the level animation; decorative, the same on every render. */
export const levelBars: readonly LevelBar[] = Array.from({ length: 48 }, (_, t) => {
  const n = Math.abs(0.6 * Math.sin(1.21 * t) + 0.4 * Math.sin(0.37 * t));
  return {
    height: Math.round(14 + 100 * n * (1 - Math.abs(t - 23.5) / 30)),
    opacity: 0.3 + 0.65 * n,
    period: 0.9 + 0.2 * (t % 6),
    delay: 0.11 * (t % 9),
  };
});

// ---- Meeting language -------------------------------------------------------------------------

export type MeetingLanguage = "auto" | "da" | "en" | "de";

export interface MeetingLanguageChoice {
  id: MeetingLanguage;
  label: string;
  subLine: string;
}

const HEARD_NAMES: Record<string, string> = { da: "Danish", en: "English", de: "German" };

/** "Danish", "Danish and English", "Danish, English and German"; unknown codes in capitals. */
export function heardLanguageNames(codes: readonly string[]): string {
  const names = codes.map((c) => HEARD_NAMES[c] ?? c.toUpperCase());
  if (names.length <= 1) return names.join("");
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

export function meetingLanguageChoices(heard: readonly string[]): MeetingLanguageChoice[] {
  const follows = "Follows whoever speaks.";
  return [
    { id: "auto", label: "Auto-detect", subLine: heard.length > 0 ? `${follows} Now hearing ${heardLanguageNames(heard)}.` : follows },
    { id: "da", label: "Dansk", subLine: "Everything is read as Danish." },
    { id: "en", label: "English", subLine: "Everything is read as English." },
    { id: "de", label: "Deutsch", subLine: "Everything is read as German." },
  ];
}

export const MEETING_LANGUAGE_FOOTER =
  "Applies from now on. What was already said keeps its language. The outcome language is set in Settings.";

/** The meeting language while no recording runs: the page-wide language when the menu offers it. */
export function meetingLanguageFor(selectedLanguage: string): MeetingLanguage {
  return selectedLanguage === "da" || selectedLanguage === "en" || selectedLanguage === "de" ? selectedLanguage : "auto";
}

/** The menu button's text: "EN · on this Mac", "DA · EN · cloud", or just the place when nothing was heard. */
export function meetingLanguageLabel(choice: MeetingLanguage, heard: readonly string[], cloud: boolean, device: string): string {
  const codes = choice === "auto" ? heard : [choice];
  const place = cloud ? "cloud" : `on this ${device}`;
  return [...codes.map((c) => c.toUpperCase()), place].join(" · ");
}

/** The heard list as the detector grows it: a new language is appended, at most three are kept. */
export function addHeardLanguage(heard: readonly string[], language: string | null | undefined): readonly string[] {
  if (!language || heard.includes(language)) return heard;
  return [...heard, language].slice(0, 3);
}

// ---- Notices ----------------------------------------------------------------------------------

export type NoticeKind = "folder" | "storage" | "long" | "noisy";

export interface RecordingNotice {
  kind: NoticeKind;
  tag: string;
  title: string;
  body: string;
  primary: string;
  secondary: string | null;
}

/** Below this much free space the storage notice shows (500 MiB). */
export const STORAGE_NOTICE_BELOW = 524_288_000;
/** Roughly what one minute of recording takes on disk. */
const BYTES_PER_MINUTE = 6_291_456;
const GIB = 1_073_741_824;
export const LONG_NOTICE_AT_SECONDS = 7_200;

/**
 * The storage notice. A full disk does not stop the recording: the writer holds the audio in memory
 * (about five minutes of it) and writes it once there is room, so the notice says that. Once less
 * than a minute's room is left, the disk counts as full: how much could be freed on it is not
 * known then, so no amount is named.
 */
export function storageNotice(freeBytes: number, device: string, freeFiles: number | null = null): RecordingNotice {
  const common = { kind: "storage", primary: "Manage storage", secondary: "Keep recording" } as const;
  if (freeFiles === 0) {
    // Bytes to spare, but no file can be made: what helps is removing files, not bytes.
    return {
      ...common,
      tag: "Storage full",
      title: `The ${device} can take no more files`,
      body: `Recording goes on: the audio is held in memory and written once files can be made again. Delete files you no longer need on the ${device} within about 5 minutes, or the oldest held audio is lost.`,
    };
  }
  if (freeBytes < BYTES_PER_MINUTE) {
    return {
      ...common,
      tag: "Storage full",
      title: "The disk is full",
      body: `Recording goes on: the audio is held in memory and written once there is room. Free up space on the ${device} within about 5 minutes, or the oldest held audio is lost.`,
    };
  }
  const minutes = Math.floor(freeBytes / BYTES_PER_MINUTE);
  const toFree = Math.round((Math.max(2 * GIB - freeBytes, 512 * 1_048_576) / GIB) * 10) / 10;
  return {
    ...common,
    tag: "Storage almost full",
    title: `About ${unit(minutes, "minute")} left`,
    body: `When the ${device} is full, recording goes on and the audio is held in memory until there is room. Free up ${toFree} GB, or move older audio off the ${device}.`,
  };
}

/** Whether the room sounds loud: of the last four final lines with a confidence, three or more below 0.5. */
export function soundsNoisy(lines: readonly LiveLine[]): boolean {
  const scored = lines.filter((l) => !l.is_partial && typeof l.confidence === "number" && Number.isFinite(l.confidence));
  if (scored.length < 4) return false;
  return scored.slice(-4).filter((l) => (l.confidence as number) < 0.5).length >= 3;
}

/** The meeting's folder moved or was lost during the recording ("recording-folder-changed"). */
export interface FolderChange {
  cause: string;
  folder: string;
  /** The name the folder was given that cannot be stored (not text, or with a line break): it was renamed to `folder`. */
  renamedFrom?: string | null;
}

/** What the recording screen says of a folder change: where the recording goes on, in plain words. */
export function folderNotice(change: FolderChange, device: string): RecordingNotice {
  const common = { kind: "folder", primary: "Got it", secondary: null } as const;
  switch (change.cause) {
    case "moved":
      if (change.renamedFrom) {
        return {
          ...common,
          tag: "Folder renamed",
          title: "The meeting's folder was renamed",
          body: `Its new name, ${change.renamedFrom}, has characters Brisel cannot keep, so it is named ${change.folder}. The recording goes along with it.`,
        };
      }
      return { ...common, tag: "Folder moved", title: "The meeting's folder was moved", body: `The recording goes along with it, to ${change.folder}.` };
    case "removed":
      return {
        ...common,
        tag: "Folder removed",
        title: "The meeting's folder was removed",
        body: `The recording goes on in a new folder, ${change.folder}. Audio that was only in the removed folder is lost.`,
      };
    case "unwritable":
      return {
        ...common,
        tag: "Folder read-only",
        title: "The meeting's folder cannot be written",
        body: `The recording goes on in a new folder, ${change.folder}.`,
      };
    default:
      return {
        ...common,
        tag: "Disk removed",
        title: "The disk with the meeting's folder was removed",
        body: `The recording goes on in Brisel's own folder on this ${device}, ${change.folder}.`,
      };
  }
}

export interface NoticeInput {
  folder?: FolderChange | null;
  freeFiles?: number | null;
  freeBytes: number | null;
  seconds: number;
  lines: readonly LiveLine[];
  dismissed: ReadonlySet<NoticeKind>;
  device: string;
}

/** The notice due now, first match wins; none when every due one was dismissed. */
export function dueNotice({ folder, freeFiles, freeBytes, seconds, lines, dismissed, device }: NoticeInput): RecordingNotice | null {
  if (folder && !dismissed.has("folder")) return folderNotice(folder, device);
  if (freeBytes !== null && freeBytes < STORAGE_NOTICE_BELOW && !dismissed.has("storage")) return storageNotice(freeBytes, device, freeFiles ?? null);
  if (seconds >= LONG_NOTICE_AT_SECONDS && !dismissed.has("long")) {
    return {
      kind: "long",
      tag: "Two hours in",
      title: "Still recording",
      body: `Long recordings are saved in chunks, so nothing is lost if the ${device} dies.`,
      primary: "Keep recording",
      secondary: "Stop and save",
    };
  }
  if (!dismissed.has("noisy") && soundsNoisy(lines)) {
    return {
      kind: "noisy",
      tag: "Hard to hear",
      title: "The room is loud",
      body: `Move the ${device} closer to whoever is speaking. A larger model helps with hard audio.`,
      primary: "Got it",
      secondary: null,
    };
  }
  return null;
}
