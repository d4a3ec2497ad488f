// Shown while setup is not complete, until the first-run setup pages exist: the product, where the
// database stands, and one button that marks setup complete.
import { useEffect, useState } from "react";
import { toast } from "sonner";
import type { FirstLaunch, FirstLaunchStatus } from "../lib/firstLaunch";
import { invoke } from "../lib/ipc";
import { DRAG_REGION_ATTRIBUTE } from "./dragRegion";
import { ProductMark } from "./ProductMark";

const DATABASE_TEXT: Record<FirstLaunchStatus["state"], string> = {
  checking: "Looking for your meetings…",
  present: "Your meetings are stored on this computer.",
  creating: "Setting up storage for your meetings…",
  importing: "Bringing over the meetings of an earlier installation…",
  ready: "Storage for your meetings is ready.",
  failed: "Your meetings could not be stored:",
  detached: "",
};

export interface OnboardingStatus {
  version?: string;
  completed?: boolean;
  current_step?: number;
  model_status?: Record<string, unknown>;
  last_updated?: string;
  [key: string]: unknown;
}

/** The stored status marked complete, keeping what setup had recorded so far. */
export function completedStatus(stored: OnboardingStatus | null, now: Date): OnboardingStatus {
  return {
    version: "1.0",
    current_step: 1,
    model_status: { parakeet: "not_downloaded", summary: "not_downloaded" },
    ...(stored ?? {}),
    completed: true,
    last_updated: now.toISOString(),
  };
}

export function SetupStandIn({ firstLaunch, stored }: { firstLaunch?: FirstLaunch; stored: OnboardingStatus | null }) {
  const [status, setStatus] = useState<FirstLaunchStatus>(firstLaunch?.current() ?? { state: "detached", eventReceived: false });
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!firstLaunch) return;
    setStatus(firstLaunch.current());
    return firstLaunch.watch(setStatus);
  }, [firstLaunch]);

  const start = async () => {
    setSaving(true);
    try {
      await invoke("save_onboarding_status_cmd", { status: completedStatus(stored, new Date()) });
      window.location.reload();
    } catch (e) {
      console.error("[Layout] Failed to save onboarding status:", e);
      toast.error("Setup could not be completed", { description: typeof e === "string" ? e : undefined, id: "setup-save" });
      setSaving(false);
    }
  };

  return (
    <main className="page setup" data-app="setup">
      <div className="drag-strip" style={{ height: 44 }} {...{ [DRAG_REGION_ATTRIBUTE]: "" }} />
      <ProductMark size={56} />
      <h1 className="product">Brisel</h1>
      {status.state !== "detached" && (
        <p className="database" data-database={status.state} data-first-launch-event={status.eventReceived ? "received" : "waiting"}>
          {DATABASE_TEXT[status.state]} {status.error ?? ""}
        </p>
      )}
      <button type="button" className="primary" onClick={start} disabled={saving}>
        Start using Brisel
      </button>
    </main>
  );
}
