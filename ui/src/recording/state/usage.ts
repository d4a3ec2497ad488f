// The usage reports the recording pages make. Usage analytics is switched on by the user elsewhere;
// until an analytics reporter is installed these reports go nowhere. A report never fails its caller.

export interface UsageReporter {
  buttonClick(button: string, location?: string): void | Promise<void>;
  transcriptionSuccess(durationSeconds?: number): void | Promise<void>;
  backendConnection(success: boolean, error?: string): void | Promise<void>;
}

const silent: UsageReporter = {
  buttonClick: () => {},
  transcriptionSuccess: () => {},
  backendConnection: () => {},
};

let reporter: UsageReporter = silent;

/** Installs the reporter that sends usage events (null restores the silent one). */
export function setUsageReporter(next: UsageReporter | null): void {
  reporter = next ?? silent;
}

function quietly(report: () => void | Promise<void>): void {
  try {
    void Promise.resolve(report()).catch((e) => console.warn("[usage] report failed:", e));
  } catch (e) {
    console.warn("[usage] report failed:", e);
  }
}

export const usage = {
  buttonClick: (button: string, location?: string) => quietly(() => reporter.buttonClick(button, location)),
  transcriptionSuccess: (durationSeconds?: number) => quietly(() => reporter.transcriptionSuccess(durationSeconds)),
  backendConnection: (success: boolean, error?: string) => quietly(() => reporter.backendConnection(success, error)),
};
