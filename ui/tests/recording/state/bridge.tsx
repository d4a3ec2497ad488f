// A stand-in for the desktop shell's bridge and a small renderer for the recording providers.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { MemoryRouter, useLocation } from "react-router";
import type { IpcEvent } from "../../../src/lib/ipc";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  /** Every call, in order, with the session storage's state at the moment of the call. */
  calls: { cmd: string; args: Record<string, unknown>; session: Record<string, string> }[];
  handle(cmd: string, handler: Handler): void;
  emit(event: string, payload?: unknown): void;
  listening(event: string): number;
  count(cmd: string): number;
}

function sessionSnapshot(): Record<string, string> {
  const out: Record<string, string> = {};
  for (let i = 0; i < sessionStorage.length; i++) {
    const k = sessionStorage.key(i)!;
    out[k] = sessionStorage.getItem(k)!;
  }
  return out;
}

export function installShell(handlers: Record<string, Handler> = {}): FakeShell {
  const table = new Map<string, Handler>(Object.entries(handlers));
  const listeners = new Map<string, Set<(e: IpcEvent<unknown>) => void>>();
  const shell: FakeShell = {
    calls: [],
    handle: (cmd, handler) => void table.set(cmd, handler),
    emit(event, payload = null) {
      for (const l of [...(listeners.get(event) ?? [])]) l({ event, payload });
    },
    listening: (event) => listeners.get(event)?.size ?? 0,
    count: (cmd) => shell.calls.filter((c) => c.cmd === cmd).length,
  };
  window.__BRISEL_INTERNALS__ = {
    async invoke(cmd, args) {
      shell.calls.push({ cmd, args, session: sessionSnapshot() });
      const h = table.get(cmd);
      if (h) return h(args);
      if (cmd === "get_recording_state") {
        return { is_recording: false, is_paused: false, is_active: false, recording_duration: null, active_duration: null };
      }
      if (cmd === "plugin:path|resolve_directory") return "/data/brisel";
      return null;
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
  };
  return shell;
}

export interface Mounted {
  root: Root;
  location(): string;
  unmount(): void;
}

/** Renders `children` in a memory router at `path`; flushes the mount's effects and first answers. */
export async function mount(children: ReactNode, path = "/"): Promise<Mounted> {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  let where = path;
  function Where() {
    where = useLocation().pathname;
    return null;
  }
  await act(async () => {
    root.render(
      <MemoryRouter initialEntries={[path]}>
        <Where />
        {children}
      </MemoryRouter>,
    );
  });
  await settle();
  return {
    root,
    location: () => where,
    unmount: () => act(() => root.unmount()),
  };
}

/** Lets pending promises and the renders they cause run. */
export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

export function setVisibility(state: "visible" | "hidden"): void {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  document.dispatchEvent(new Event("visibilitychange"));
}
