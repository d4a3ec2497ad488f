// The setup gate: nothing of the application renders until the onboarding status has answered;
// then either the setup or the desktop frame.
import { useEffect, useState, type ReactNode } from "react";
import { useLocation } from "react-router";
import { invoke } from "../lib/ipc";
import type { OnboardingStatus } from "../onboarding/onboardingStatus";
import { SetupFlow } from "../onboarding/SetupFlow";
import { DesktopShell } from "./DesktopShell";

export type SetupState = { kind: "unknown" } | { kind: "needed"; stored: OnboardingStatus | null } | { kind: "ready" };

/** A missing answer, or one without `completed` true, means setup is needed. */
export function setupStateOf(answer: unknown): SetupState {
  const status = answer && typeof answer === "object" ? (answer as OnboardingStatus) : null;
  return status?.completed === true ? { kind: "ready" } : { kind: "needed", stored: status };
}

/** `ready` renders beside the frame, only once setup is complete. */
export function AppFrame({ children, ready }: { children: ReactNode; ready?: ReactNode }) {
  const [setup, setSetup] = useState<SetupState>({ kind: "unknown" });
  const { pathname } = useLocation();

  useEffect(() => {
    let live = true;
    invoke<unknown>("get_onboarding_status").then(
      (answer) => live && setSetup(setupStateOf(answer)),
      (e) => {
        console.error("[Layout] Failed to check onboarding status:", e);
        if (live) setSetup({ kind: "needed", stored: null });
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const suppressMenu = pathname !== "/dictation-hud";
  useEffect(() => {
    if (!suppressMenu) return;
    const prevent = (e: Event) => e.preventDefault();
    document.addEventListener("contextmenu", prevent);
    return () => document.removeEventListener("contextmenu", prevent);
  }, [suppressMenu]);

  if (setup.kind === "unknown") return null;
  if (setup.kind === "needed") return <SetupFlow />;
  return (
    <>
      <DesktopShell>{children}</DesktopShell>
      {ready}
    </>
  );
}
