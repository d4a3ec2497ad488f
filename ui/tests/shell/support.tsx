// Small doubles for page tests: the shell's bridge answering from a table, and a React root.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, vi } from "vitest";
import type { BriselInternals, IpcEvent } from "../../src/lib/ipc";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export type CommandTable = Record<string, (args: Record<string, unknown>) => unknown>;

/** Installs a bridge whose commands answer from `commands`; an unlisted command rejects.
 * `removals` is told each time a listener is removed from the shell. */
export function fakeBridge(commands: CommandTable) {
  const handlers = new Map<string, Set<(e: IpcEvent<unknown>) => void>>();
  const removals = vi.fn();
  const internals: BriselInternals = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      const command = commands[cmd];
      if (!command) throw `unknown command ${cmd}`;
      return command(args);
    }),
    listen: vi.fn((event: string, handler: (e: IpcEvent<unknown>) => void) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => {
        removals(event);
        handlers.get(event)!.delete(handler);
      };
    }),
  };
  window.__BRISEL_INTERNALS__ = internals;
  const calls = (cmd: string) =>
    (internals.invoke as ReturnType<typeof vi.fn>).mock.calls.filter((c) => c[0] === cmd).map((c) => c[1] as Record<string, unknown>);
  const emit = (event: string, payload: unknown) => act(() => handlers.get(event)?.forEach((h) => h({ event, payload })));
  return { internals, calls, emit, removals };
}

/** A storage (session or local) kept in a map the test can read. */
export function memoryStorage(initial: Record<string, string> = {}) {
  const map = new Map(Object.entries(initial));
  return {
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void map.set(k, v),
    removeItem: (k: string) => void map.delete(k),
    map,
  };
}

export function removeBridge() {
  delete window.__BRISEL_INTERNALS__;
}

/** Lets pending promises and the effects they cause run. */
export async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
    await new Promise((r) => setTimeout(r, 0));
  });
}

export interface Rendered {
  container: HTMLElement;
  root: Root;
  unmount(): void;
}

export async function render(node: ReactNode): Promise<Rendered> {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  await act(async () => root.render(node));
  return {
    container,
    root,
    unmount: () => {
      act(() => root.unmount());
      container.remove();
    },
  };
}

/** Clicks an element and lets what it starts settle. */
export async function clickOn(el: Element) {
  act(() => (el as HTMLElement).click());
  await settle();
}

/** Types into a field the way React reads typing (the field's own setter, then an input event). */
export async function typeInto(el: HTMLInputElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await settle();
}

/**
 * Fake timers, quiet console errors and fresh toast mocks for each test of a file, and afterwards
 * no bridge, no page, no stored values and real timers again.
 */
export function resetPageAroundEachTest(toasts: Record<string, { mockReset(): unknown }>) {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
    Object.values(toasts).forEach((f) => f.mockReset());
  });
  afterEach(() => {
    removeBridge();
    document.body.innerHTML = "";
    localStorage.clear();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });
}
