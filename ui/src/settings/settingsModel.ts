// The settings view's navigation model: which tabs and sub-pages exist, which route opens which
// page, what each page's breadcrumb reads, and the short texts the navigation and the footer show.
// Everything here is plain data and pure functions so that the frame only renders it.

export interface SettingsFlags {
  privacyTools: boolean;
  briselCloud: boolean;
}

/** The cloud tab exists only in builds made with the cloud build variable set to "1". */
export const settingsFlags: SettingsFlags = {
  privacyTools: true,
  briselCloud: import.meta.env?.VITE_BRISEL_CLOUD === "1",
};

type Flag = keyof SettingsFlags;

export type TabKey = "general" | "calendar" | "notifications" | "destinations" | "cloud" | "privacy" | "developer";
export type SubpageKey = "language" | "processOn" | "erase" | "record";
export type PageKey = TabKey | SubpageKey;

export interface SettingsTab {
  key: TabKey;
  section: string;
  label: string;
  flag?: Flag;
}

export interface SettingsSubpage {
  key: SubpageKey;
  parent: TabKey;
  label: string;
  flag?: Flag;
}

export const SETTINGS_SECTIONS = ["Recording", "Connections", "Data", "Devices"] as const;

export const settingsTabs: readonly SettingsTab[] = [
  { key: "general", section: "Recording", label: "General" },
  { key: "calendar", section: "Recording", label: "Meetings" },
  { key: "notifications", section: "Recording", label: "Notifications" },
  { key: "destinations", section: "Connections", label: "Send to" },
  { key: "cloud", section: "Connections", label: "Brisel Cloud", flag: "briselCloud" },
  { key: "privacy", section: "Data", label: "Privacy" },
  { key: "developer", section: "Devices", label: "Computer" },
];

export const settingsSubpages: readonly SettingsSubpage[] = [
  { key: "language", parent: "general", label: "Language" },
  { key: "processOn", parent: "cloud", label: "Process on", flag: "briselCloud" },
  { key: "erase", parent: "privacy", label: "Remove a person", flag: "privacyTools" },
  { key: "record", parent: "privacy", label: "Processing record", flag: "privacyTools" },
];

/** Each settings route and the page it opens first. */
export const settingsRoutes: Readonly<Record<string, PageKey>> = {
  "/settings": "general",
  "/settings/general": "general",
  "/settings/recording": "developer",
  "/settings/dictation": "developer",
  "/settings/models": "developer",
  "/settings/developer": "developer",
  "/settings/language": "language",
  "/settings/vocabulary": "language",
  "/settings/calendar": "calendar",
  "/settings/destinations": "destinations",
  "/settings/retention": "privacy",
  "/settings/privacy": "privacy",
  "/settings/cloud": "cloud",
};

function trimTrailingSlashes(path: string): string {
  if (path.length <= 1) return path;
  const trimmed = path.replace(/\/+$/, "");
  return trimmed === "" ? "/" : trimmed;
}

export function isSettingsRoute(path: string): boolean {
  return Object.hasOwn(settingsRoutes, trimTrailingSlashes(path));
}

const findTab = (key: string) => settingsTabs.find((t) => t.key === key);
const findSubpage = (key: string) => settingsSubpages.find((s) => s.key === key);

/** A page whose condition holds; a key naming no page counts as visible (it resolves to "general"). */
export function isVisible(key: string, flags: SettingsFlags = settingsFlags): boolean {
  const page = findTab(key) ?? findSubpage(key);
  return !page?.flag || flags[page.flag];
}

export function resolveSettingsPage(key: string | undefined | null, flags: SettingsFlags = settingsFlags): PageKey {
  if (!key) return "general";
  const known = findTab(key) ?? findSubpage(key);
  return known && isVisible(key, flags) ? known.key : "general";
}

export function visibleTabs(flags: SettingsFlags = settingsFlags): SettingsTab[] {
  return settingsTabs.filter((t) => isVisible(t.key, flags));
}

export function pageLabel(key: PageKey): string {
  return (findTab(key) ?? findSubpage(key))?.label ?? "";
}

/** The parent tab of a sub-page; a tab is its own. */
export function tabOf(key: PageKey): TabKey {
  return findSubpage(key)?.parent ?? (key as TabKey);
}

export function parentOf(key: PageKey): SettingsTab | null {
  const sub = findSubpage(key);
  return sub ? (findTab(sub.parent) ?? null) : null;
}

export function breadcrumb(key: PageKey): string {
  const parent = parentOf(key);
  return parent ? `${parent.label} › ${pageLabel(key)}` : pageLabel(key);
}

// ---- summaries -------------------------------------------------------------------------------

export function themeSummary(preference: string): string {
  return preference ? preference[0].toUpperCase() + preference.slice(1) : "";
}

export function calendarSummary(connected: { apple: boolean; google: boolean; microsoft: boolean }): string {
  const kinds = [connected.apple && "Apple", connected.google && "Google", connected.microsoft && "Outlook"].filter(Boolean);
  return kinds.length ? kinds.join(", ") : "Off";
}

export function destinationsSummary(names: readonly string[]): string {
  if (names.length === 0) return "None";
  if (names.length <= 2) return names.join(", ");
  return `${names.slice(0, 2).join(", ")} +${names.length - 2}`;
}

const RETENTION_LABELS: Record<string, string> = { "7d": "7 days", "30d": "30 days", "90d": "90 days", keep: "Keep" };

/** The audio retention period as the Privacy tab's summary; unknown values show nothing. */
export function retentionSummary(audio: unknown): string {
  return typeof audio === "string" ? (RETENTION_LABELS[audio] ?? "") : "";
}

// ---- where audio and text go -----------------------------------------------------------------

export interface ProcessingRecord {
  processOn?: string | null;
  transcription?: { onDevice?: boolean | null; engine?: string | null } | null;
  outcome?: { onDevice?: boolean | null; provider?: string | null; sendsTranscriptOffDevice?: boolean | null } | null;
}

const PROVIDER_NAMES: Record<string, string> = {
  openai: "OpenAI",
  claude: "Claude",
  groq: "Groq",
  ollama: "Ollama",
  openrouter: "OpenRouter",
  "custom-openai": "a custom endpoint",
};

export function providerName(provider: string): string {
  return PROVIDER_NAMES[provider.toLowerCase()] ?? provider;
}

export const CLOUD_SENTENCE =
  "The audio is uploaded to Brisel Cloud and OpenRouter to be transcribed and written up. The service deletes it when transcription ends and the result within 24 hours. " +
  "Not pinned to a region: processing is not limited to the EU.";

/** Where a meeting's audio and text go under this record, or "" when nothing leaves the device. */
export function dataFlowSentence(record: ProcessingRecord): string {
  if (record.processOn === "cloud") return CLOUD_SENTENCE;
  const transcription = record.transcription ?? {};
  if (transcription.onDevice !== false) {
    const outcome = record.outcome ?? {};
    if (outcome.onDevice === false || outcome.sendsTranscriptOffDevice === true) {
      return `The transcript text goes to ${providerName(outcome.provider ?? "")} to write outcomes. The audio stays here.`;
    }
    return "";
  }
  const engine = transcription.engine ?? "";
  return `The audio goes to ${engine ? engine[0].toUpperCase() + engine.slice(1) : engine} to be transcribed.`;
}

export function footerSentence(record: ProcessingRecord, device: string, flags: SettingsFlags = settingsFlags): string {
  const sentence = dataFlowSentence(record);
  if (sentence) return sentence;
  return flags.briselCloud
    ? `Audio stays on the ${device} unless cloud processing is on. Cloud otherwise syncs only the text.`
    : `Audio never leaves the ${device}.`;
}

// ---- Escape ----------------------------------------------------------------------------------

/** Whether an Escape key event closes the view: not when handled, typing, or a dialog is open. */
export function escapeClosesSettings(event: Pick<KeyboardEvent, "key" | "defaultPrevented" | "target">, doc: Document = document): boolean {
  if (event.key !== "Escape" || event.defaultPrevented) return false;
  const target = event.target as HTMLElement | null;
  if (target && typeof target.closest === "function") {
    const tag = target.tagName;
    if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target.isContentEditable) return false;
    if (target.closest?.("[contenteditable=''],[contenteditable='true']")) return false;
  }
  return doc.querySelector("[role='dialog'],[role='alertdialog']") === null;
}
