// The pages' only way to the desktop shell: commands and events over the bridge object that the
// shell injects before any page script runs. There is deliberately no other global API.

/** An event as the shell delivers it to a listener. */
export interface IpcEvent<T> {
  event: string;
  payload: T;
}

/** The shell's internal bridge, as injected into every page. */
export interface BriselInternals {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: IpcEvent<unknown>) => void): () => void;
  /** The loopback address through which <audio> plays a local file; throws when none is served. */
  convertFileSrc?(path: string): string;
}

declare global {
  interface Window {
    __BRISEL_INTERNALS__?: BriselInternals;
  }
}

/** The text a call rejects with when the page runs outside the desktop shell. */
export const NO_BRIDGE = "the desktop bridge is not available";

/** Whether the page runs inside the desktop shell. */
export function hasBridge(): boolean {
  return typeof window !== "undefined" && window.__BRISEL_INTERNALS__ !== undefined;
}

function bridge(): BriselInternals {
  const internals = typeof window === "undefined" ? undefined : window.__BRISEL_INTERNALS__;
  // Rejecting with a text keeps one error shape for callers: the shell's errors are texts too.
  if (!internals) throw NO_BRIDGE;
  return internals;
}

/** Runs a shell command; resolves with its JSON result, rejects with its JSON error value. */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

/** Calls `handler` for every `event` the shell emits; resolves with a function that stops it. */
export async function listen<T>(
  event: string,
  handler: (e: IpcEvent<T>) => void,
): Promise<() => void> {
  const remove = bridge().listen(event, handler as (e: IpcEvent<unknown>) => void);
  let removed = false;
  // Components unlisten from cleanup paths that may run twice; the shell should see one removal.
  return () => {
    if (removed) return;
    removed = true;
    remove();
  };
}

/** The address a player loads a local recording from (the shell's own file listener). */
export function fileSrc(path: string): string {
  const internals = bridge();
  if (!internals.convertFileSrc) throw NO_BRIDGE;
  return internals.convertFileSrc(path);
}
