import { useEffect, useState } from "react";
import type { FirstLaunch, FirstLaunchStatus } from "../lib/firstLaunch";
import { hasBridge } from "../lib/ipc";
import { RecordingPanel } from "../recording/RecordingPanel";

const DATABASE_TEXT: Record<FirstLaunchStatus["state"], string> = {
  checking: "Looking for your meetings…",
  present: "Your meetings are stored on this computer.",
  creating: "Setting up storage for your meetings…",
  importing: "Bringing over the meetings of an earlier installation…",
  ready: "Storage for your meetings is ready.",
  failed: "Your meetings could not be stored:",
  detached: "",
};

/** The start page until the real pages arrive: the product name, the shell and the database. */
export function Home({ firstLaunch }: { firstLaunch?: FirstLaunch }) {
  const connected = hasBridge();
  const [status, setStatus] = useState<FirstLaunchStatus>(
    firstLaunch?.current() ?? { state: "detached", eventReceived: false },
  );
  useEffect(() => {
    if (!firstLaunch) return;
    setStatus(firstLaunch.current());
    return firstLaunch.watch(setStatus);
  }, [firstLaunch]);

  return (
    <main className="page">
      <h1 className="product">Brisel</h1>
      <p className="status" data-state={connected ? "connected" : "detached"}>
        {connected ? "Ready. Connected to the desktop app." : "Ready. Running outside the desktop app."}
      </p>
      {status.state !== "detached" && (
        <p
          className="database"
          data-database={status.state}
          data-first-launch-event={status.eventReceived ? "received" : "waiting"}
        >
          {DATABASE_TEXT[status.state]} {status.error ?? ""}
        </p>
      )}
      {connected && <RecordingPanel />}
    </main>
  );
}
