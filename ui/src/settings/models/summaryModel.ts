// The rules of the summary model settings: provider labels and fallback model lists, where the
// transcript text goes, which Ollama addresses are valid, when Save is allowed, and how the custom
// endpoint's numbers are read. Pure functions, so the view only renders them.

export const PROVIDER_LABELS: Record<string, string> = {
  "builtin-ai": "Built-in",
  ollama: "Ollama",
  claude: "Claude",
  groq: "Groq",
  openai: "OpenAI",
  openrouter: "OpenRouter",
  "custom-openai": "Custom endpoint",
};

const CHIPS = ["builtin-ai", "ollama", "claude", "groq", "openai", "openrouter"];

/** The provider chips; the current provider is appended when it is none of them and not the custom endpoint. */
export function providerChips(current: string): { value: string; label: string }[] {
  const keys = CHIPS.includes(current) || current === "custom-openai" || !current ? CHIPS : [...CHIPS, current];
  return keys.map((k) => ({ value: k, label: PROVIDER_LABELS[k] ?? k }));
}

export const KEY_PROVIDERS = ["claude", "groq", "openai", "openrouter"] as const;
export type KeyProvider = (typeof KEY_PROVIDERS)[number];
export const needsKey = (provider: string): provider is KeyProvider => (KEY_PROVIDERS as readonly string[]).includes(provider);

export const FALLBACK_MODELS: Record<string, string[]> = {
  claude: ["claude-sonnet-4-5-20250929", "claude-haiku-4-5-20251001", "claude-opus-4-5-20251101", "claude-3-5-sonnet-latest"],
  groq: ["llama-3.3-70b-versatile", "llama-3.1-70b-versatile", "mixtral-8x7b-32768", "gemma2-9b-it"],
  openai: ["gpt-4o", "gpt-4o-mini", "gpt-4-turbo", "gpt-4", "gpt-3.5-turbo", "o1", "o1-mini", "o3", "o3-mini"],
};

export const DEFAULT_OLLAMA_ADDRESS = "http://localhost:11434";
export const OLLAMA_DOWNLOAD_PAGE = "https://ollama.com/download";
export const RECOMMENDED_OLLAMA_MODEL = "gemma3:1b";
export const VALIDITY_DELAY_MS = 500;

export type AddressValidity = "none" | "valid" | "invalid";

/** "none" when empty, "valid" for an http: or https: URL, "invalid" otherwise. */
export function addressValidity(address: string): AddressValidity {
  const text = address.trim();
  if (text === "") return "none";
  try {
    const url = new URL(text);
    return (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "" ? "valid" : "invalid";
  } catch {
    return "invalid";
  }
}

/** Whether a host is this machine: empty, localhost, [::1], 127.x or a name under .localhost. */
export function isLocalHost(host: string): boolean {
  const h = host.toLowerCase();
  return h === "" || h === "localhost" || h === "[::1]" || h.startsWith("127.") || h.endsWith(".localhost");
}

const REMOTE_NAMES: Record<string, string> = { claude: "Claude (Anthropic)", groq: "Groq", openai: "OpenAI", openrouter: "OpenRouter" };

/** The host of an address that is not on this machine; null for local, empty or unreadable addresses. */
export function remoteHostOf(address: string | null | undefined): string | null {
  const text = (address ?? "").trim();
  if (text === "" || addressValidity(text) !== "valid") return null;
  const host = new URL(text).hostname;
  return isLocalHost(host) ? null : host;
}

/** Where the transcript text goes for this provider, when it leaves the machine. */
export function remoteHost(provider: string, address: string | null | undefined): string | null {
  if (REMOTE_NAMES[provider]) return REMOTE_NAMES[provider];
  if (provider === "ollama" || provider === "custom-openai") return remoteHostOf(address);
  return null;
}

export function providerDescription(provider: string, device: string): string {
  switch (provider) {
    case "builtin-ai":
      return `Runs inside Brisel, on this ${device}.`;
    case "ollama":
      return `Runs in Ollama, on this ${device} unless you point it elsewhere.`;
    case "custom-openai":
      return "An OpenAI-compatible endpoint you control.";
    default:
      return `Runs at ${PROVIDER_LABELS[provider] ?? provider}, with your own key.`;
  }
}

const NOT_INSTALLED = [
  "cannot connect",
  "connection refused",
  "cli not found",
  "not in path",
  "ollama cli not found",
  "not found or not in path",
  "please check if the server is running",
  "please check if the ollama server is running",
  "econnrefused",
];

/** Whether an Ollama failure means it is not installed or not running. */
export function meansNotInstalled(message: string): boolean {
  const text = message.toLowerCase();
  return NOT_INSTALLED.some((t) => text.includes(t));
}

/** Whether Ollama's failure is its answer for a server that holds no models. */
export function isNoModelsAnswer(message: string): boolean {
  return message.toLowerCase().includes("no models found");
}

export interface SaveGate {
  provider: string;
  apiKey: string;
  ollamaAddress: string;
  fetchedAddress: string;
  customEndpoint: string;
  customModel: string;
}

export function saveDisabled(g: SaveGate): boolean {
  if (needsKey(g.provider) && g.apiKey.trim() === "") return true;
  if (g.provider === "ollama" && g.ollamaAddress.trim() !== g.fetchedAddress.trim()) return true;
  if (g.provider === "custom-openai" && (g.customEndpoint.trim() === "" || g.customModel.trim() === "")) return true;
  return false;
}

/** A whole number, or null when empty or unreadable. */
export function wholeOrNone(text: string): number | null {
  const t = text.trim();
  if (t === "") return null;
  const n = Number(t);
  return Number.isFinite(n) ? Math.trunc(n) : null;
}

/** A decimal number, or null when empty or unreadable. */
export function decimalOrNone(text: string): number | null {
  const t = text.trim();
  if (t === "") return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

// ---- the model remembered per provider -------------------------------------------------------

export const PROVIDER_MODEL_MAP = "providerModelMap";

export function readProviderModelMap(): Record<string, string> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(PROVIDER_MODEL_MAP) ?? "{}");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, string>) : {};
  } catch {
    return {};
  }
}

/** The model for a provider just chosen: its remembered one when listed, else the list's first, else "". */
export function modelForProvider(provider: string, list: readonly string[], remembered: Record<string, string>): string {
  const kept = remembered[provider];
  if (kept && list.includes(kept)) return kept;
  return list[0] ?? "";
}

/** Ollama's description under the address field. */
export function ollamaAddressDescription(s: { validity: AddressValidity; address: string; fetched: string; error: string }): { text: string; warning: boolean } {
  if (s.validity === "invalid") return { text: "The address must start with http:// or https://.", warning: true };
  if (s.address.trim() !== s.fetched.trim() && !s.error) {
    return { text: "The address changed. Fetch models to load the ones at the new address before saving.", warning: false };
  }
  if (s.fetched.trim() !== "") return { text: `Using ${s.fetched.trim()}`, warning: false };
  return { text: `Leave it empty to use Ollama on this computer (${DEFAULT_OLLAMA_ADDRESS}).`, warning: false };
}
