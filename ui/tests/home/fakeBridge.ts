import type { IpcEvent } from "../../src/lib/ipc";

type Handler = (e: IpcEvent<unknown>) => void;

/** A desktop bridge: commands answer from `answers` (a function answers per call), events go to listeners. */
export class FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  listeners = new Map<string, Set<Handler>>();
  constructor(public answers: Record<string, unknown>) {}
  invoke = async (cmd: string, args: Record<string, unknown>) => {
    this.calls.push({ cmd, args });
    const a = this.answers[cmd];
    if (typeof a === "function") return (a as (args: Record<string, unknown>) => unknown)(args);
    if (a instanceof Error) throw a;
    return a ?? null;
  };
  listen = (event: string, handler: Handler) => {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  };
  emit(event: string, payload: unknown) {
    for (const h of this.listeners.get(event) ?? []) h({ event, payload });
  }
  count(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
}
