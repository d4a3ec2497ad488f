import { describe, expect, it, vi } from "vitest";
import { FirstLaunch, PACKAGE_MANAGER_DATABASE, type FirstLaunchDeps } from "../../src/lib/firstLaunch";
import type { IpcEvent } from "../../src/lib/ipc";

// A back end answering from a table; commands are recorded in the order they came.
function backEnd(answers: Record<string, (args: Record<string, unknown>) => unknown>, userAgent = "Linux") {
  const calls: string[] = [];
  const handlers = new Map<string, (e: IpcEvent<unknown>) => void>();
  const deps: FirstLaunchDeps = {
    invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push(Object.keys(args).length ? `${cmd} ${JSON.stringify(args)}` : cmd);
      const answer = answers[cmd];
      if (!answer) throw `unexpected command ${cmd}`;
      return answer(args);
    }) as FirstLaunchDeps["invoke"],
    listen: vi.fn(async (event: string, handler: (e: IpcEvent<never>) => void) => {
      handlers.set(event, handler as (e: IpcEvent<unknown>) => void);
      return () => handlers.delete(event);
    }) as FirstLaunchDeps["listen"],
    userAgent,
  };
  const emit = (event: string) => handlers.get(event)?.({ event, payload: null });
  return { deps, calls, emit };
}

describe("the first launch", () => {
  it("does nothing more when a database exists", async () => {
    const { deps, calls } = backEnd({ check_first_launch: () => false });
    const f = new FirstLaunch(deps);
    await f.start();
    expect(calls).toEqual(["check_first_launch"]);
    expect(f.current().state).toBe("present");
  });

  it("creates a fresh database when there is nothing to adopt, and follows it to ready", async () => {
    const { deps, calls, emit } = backEnd({
      check_first_launch: () => true,
      check_default_legacy_database: () => null,
      initialize_fresh_database: () => {
        emit("database-initialized");
        return null;
      },
    });
    const f = new FirstLaunch(deps);
    await f.start();
    expect(calls).toEqual(["check_first_launch", "check_default_legacy_database", "initialize_fresh_database"]);
    expect(f.current()).toEqual({ state: "ready", eventReceived: false, error: undefined });
    // The event arriving later is noted and starts nothing new.
    emit("first-launch-detected");
    await f.run();
    expect(f.current().eventReceived).toBe(true);
    expect(calls.filter((c) => c === "initialize_fresh_database")).toHaveLength(1);
  });

  it("imports the older database in the data folder", async () => {
    const { deps, calls } = backEnd({
      check_first_launch: () => true,
      check_default_legacy_database: () => "/data/meeting_minutes.db",
      import_and_initialize_database: () => null,
    });
    await new FirstLaunch(deps).start();
    expect(calls.at(-1)).toBe('import_and_initialize_database {"legacyDbPath":"/data/meeting_minutes.db"}');
  });

  it("on the Mac, a package-manager installation comes first; a failed probe only skips its step", async () => {
    const mac = backEnd(
      {
        check_first_launch: () => true,
        check_homebrew_database: () => ({ exists: true, size: 4096 }),
        import_and_initialize_database: () => null,
      },
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4)",
    );
    await new FirstLaunch(mac.deps).start();
    expect(mac.calls).toEqual([
      "check_first_launch",
      `check_homebrew_database {"path":"${PACKAGE_MANAGER_DATABASE}"}`,
      `import_and_initialize_database {"legacyDbPath":"${PACKAGE_MANAGER_DATABASE}"}`,
    ]);

    const failing = backEnd(
      {
        check_first_launch: () => true,
        check_homebrew_database: () => {
          throw "probe failed";
        },
        check_default_legacy_database: () => {
          throw "Failed to get app data dir: no home";
        },
        initialize_fresh_database: () => null,
      },
      "Macintosh",
    );
    await new FirstLaunch(failing.deps).start();
    expect(failing.calls.at(-1)).toBe("initialize_fresh_database");
  });

  it("shows the back end's error when the database cannot be made", async () => {
    const { deps } = backEnd({
      check_first_launch: () => true,
      check_default_legacy_database: () => null,
      initialize_fresh_database: () => {
        throw "Failed to initialize database: disk full";
      },
    });
    const f = new FirstLaunch(deps);
    const seen: string[] = [];
    f.watch((s) => seen.push(s.state));
    await f.start();
    expect(seen).toEqual(["creating", "failed"]);
    expect(f.current().error).toBe("Failed to initialize database: disk full");
  });

  it("starts from the back end's event when it comes before its own check", async () => {
    let answerCheck: (v: boolean) => void = () => {};
    const { deps, calls, emit } = backEnd({
      check_first_launch: () => new Promise<boolean>((resolve) => (answerCheck = resolve)),
      check_default_legacy_database: () => null,
      initialize_fresh_database: () => null,
    });
    const f = new FirstLaunch(deps);
    const started = f.start();
    await vi.waitFor(() => expect(calls).toContain("check_first_launch"));
    emit("first-launch-detected");
    await f.run();
    answerCheck(true);
    await started;
    expect(calls.filter((c) => c === "initialize_fresh_database")).toHaveLength(1);
    expect(f.current().eventReceived).toBe(true);
  });
});
