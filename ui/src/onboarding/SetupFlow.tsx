// The full-window setup shown instead of the application until setup is complete: the welcome
// screens on step 1, the install step after.
import { useEffect, useState } from "react";
import type { FirstLaunchStatus } from "../lib/firstLaunch";
import { DRAG_REGION_ATTRIBUTE } from "../shell/dragRegion";
import { InstallStep } from "./InstallStep";
import { useOnboarding } from "./OnboardingProvider";
import { WelcomeFlow } from "./WelcomeFlow";

export function SetupFlow() {
  const { currentStep, firstLaunch, loaded } = useOnboarding();
  const [database, setDatabase] = useState<FirstLaunchStatus | undefined>(firstLaunch?.current());
  useEffect(() => {
    if (!firstLaunch) return;
    setDatabase(firstLaunch.current());
    return firstLaunch.watch(setDatabase);
  }, [firstLaunch]);

  return (
    <main className="page setup" data-app="setup" data-step={currentStep}>
      <div className="setup-glow" aria-hidden="true" />
      <div className="drag-strip" style={{ height: 44 }} {...{ [DRAG_REGION_ATTRIBUTE]: "" }} />
      {/* Until the stored step is known, a later step must not flash the welcome screens first. */}
      {loaded && (currentStep <= 1 ? <WelcomeFlow /> : <InstallStep />)}
      {/* Where the first launch's database work stands; failures are the one thing said aloud. */}
      {database && (
        <p
          className="database"
          data-database={database.state}
          data-first-launch-event={database.eventReceived ? "received" : "waiting"}
          hidden={database.state !== "failed"}
        >
          {database.state === "failed" ? `Your meetings could not be stored: ${database.error ?? ""}` : ""}
        </p>
      )}
    </main>
  );
}
