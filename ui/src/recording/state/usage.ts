// The usage reports the recording pages make. They go to the Analytics module, which sends nothing
// unless the user shares usage data and analytics has started. A report never fails its caller.
import { analyticsUsageReporter } from "../../analytics/Analytics";

export interface UsageReporter {
  buttonClick(button: string, location?: string): void | Promise<void>;
  transcriptionSuccess(durationSeconds?: number): void | Promise<void>;
  backendConnection(success: boolean, error?: string): void | Promise<void>;
}

let reporter: UsageReporter = analyticsUsageReporter;

/** Replaces the reporter (tests); null restores the Analytics module. */
export function setUsageReporter(next: UsageReporter | null): void {
  reporter = next ?? analyticsUsageReporter;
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
