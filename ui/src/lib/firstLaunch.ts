// The first launch as the start page drives it: until a database exists, the page creates a fresh
// one or adopts an older installation's, in the order the back end expects, and follows along
// until the back end reports "database-initialized".
import { invoke as shellInvoke, listen as shellListen, type IpcEvent } from "./ipc";

/** Where the database stands, as the page shows it. */
export type DatabaseState = "checking" | "present" | "creating" | "importing" | "ready" | "failed" | "detached";

export interface FirstLaunchStatus {
  state: DatabaseState;
  /** Whether the back end's "first-launch-detected" reached the page. */
  eventReceived: boolean;
  /** The command's error text when the database could not be made. */
  error?: string;
}

export interface FirstLaunchDeps {
  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (e: IpcEvent<T>) => void): Promise<() => void>;
  userAgent: string;
}

/** Where a package-manager installation on the Mac keeps its database. */
export const PACKAGE_MANAGER_DATABASE = "/usr/local/var/quorlan/meeting_minutes.db";

interface DatabaseCheckResult {
  exists: boolean;
  size: number;
}

const errorText = (e: unknown) => (typeof e === "string" ? e : JSON.stringify(e));

export class FirstLaunch {
  private status: FirstLaunchStatus = { state: "checking", eventReceived: false };
  private readonly watchers = new Set<(s: FirstLaunchStatus) => void>();
  private running: Promise<void> | undefined;

  constructor(private readonly deps: FirstLaunchDeps) {}

  current(): FirstLaunchStatus {
    return this.status;
  }

  /** Calls `watcher` with every later status; returns a function that stops it. */
  watch(watcher: (s: FirstLaunchStatus) => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  /** Listens for the back end's news, then asks whether this is the first launch. */
  async start(): Promise<void> {
    await this.deps.listen<null>("database-initialized", () => this.update({ state: "ready", error: undefined }));
    await this.deps.listen<null>("first-launch-detected", () => {
      this.update({ eventReceived: true });
      void this.run();
    });
    let first: boolean;
    try {
      first = await this.deps.invoke<boolean>("check_first_launch");
    } catch (e) {
      this.update({ state: "failed", error: errorText(e) });
      return;
    }
    if (!first) {
      if (this.status.state === "checking") this.update({ state: "present" });
      return;
    }
    await this.run();
  }

  /** The onboarding order; runs once however often it is asked for. */
  run(): Promise<void> {
    this.running ??= this.createOrImport();
    return this.running;
  }

  private async createOrImport(): Promise<void> {
    const { invoke, userAgent } = this.deps;
    // Only the Mac has a package-manager installation to adopt.
    if (/mac/i.test(userAgent)) {
      const found = await invoke<DatabaseCheckResult | null>("check_homebrew_database", { path: PACKAGE_MANAGER_DATABASE }).catch(() => null);
      if (found?.exists) return this.make("importing", "import_and_initialize_database", { legacyDbPath: PACKAGE_MANAGER_DATABASE });
    }
    const legacy = await invoke<string | null>("check_default_legacy_database").catch(() => null);
    if (legacy) return this.make("importing", "import_and_initialize_database", { legacyDbPath: legacy });
    return this.make("creating", "initialize_fresh_database", {});
  }

  private async make(state: DatabaseState, cmd: string, args: Record<string, unknown>): Promise<void> {
    if (this.status.state !== "ready") this.update({ state });
    try {
      await this.deps.invoke<null>(cmd, args);
    } catch (e) {
      this.update({ state: "failed", error: errorText(e) });
    }
  }

  private update(change: Partial<FirstLaunchStatus>) {
    this.status = { ...this.status, ...change };
    for (const watcher of Array.from(this.watchers)) watcher(this.status);
  }
}

/** The page's first launch, against the desktop shell. */
export function shellFirstLaunch(): FirstLaunch {
  return new FirstLaunch({ invoke: shellInvoke, listen: shellListen, userAgent: navigator.userAgent });
}
