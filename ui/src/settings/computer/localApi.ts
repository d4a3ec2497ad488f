// The local HTTP API as the Computer tab shows it: the status record, the port check and the token
// row's text. Plain functions so the tab only renders them.
import { invoke } from "../../lib/ipc";

export interface LocalApiStatus {
  enabled: boolean;
  running: boolean;
  port: number;
  has_api_key: boolean;
  key_created_at: string | null;
}

export const MIN_PORT = 1024;
export const MAX_PORT = 65535;
export const PORT_RANGE_MESSAGE = "Port must be a number between 1024 and 65535";

/** The port a text names, or null unless it is a whole number from 1024 to 65535. */
export function parsePort(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const n = Number(trimmed);
  return Number.isInteger(n) && n >= MIN_PORT && n <= MAX_PORT ? n : null;
}

export function baseUrl(port: number): string {
  return `http://127.0.0.1:${port}/api/v1`;
}

/** A stored time as a local date and time, 24-hour; null when it cannot be read. */
export function localDateTime(text: string | null | undefined): string | null {
  if (!text) return null;
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return null;
  return date.toLocaleString(undefined, { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
}

export function tokenDescription(status: Pick<LocalApiStatus, "has_api_key" | "key_created_at">): string {
  if (!status.has_api_key) return "No token yet.";
  const since = localDateTime(status.key_created_at);
  return `Active${since ? ` since ${since}` : ""}. Send it as "Authorization: Bearer <token>". It is shown once, so a lost one is replaced, not read back.`;
}

export const localApiService = {
  status: () => invoke<LocalApiStatus>("api_get_local_api_status"),
  enable: () => invoke<string | null>("api_enable_local_api"),
  disable: () => invoke<void>("api_disable_local_api"),
  setPort: (port: number) => invoke<void>("api_set_local_api_port", { port }),
  regenerate: () => invoke<string>("api_regenerate_local_api_key"),
};
