// Whether the back end writes meetings up in the cloud: asked once per mount; until the answer,
// and after a failure, the device is assumed.
import { useEffect, useState } from "react";
import { invoke } from "../lib/ipc";

export function useProcessesInCloud(): boolean {
  const [cloud, setCloud] = useState(false);
  useEffect(() => {
    let gone = false;
    invoke<{ effective?: string } | null>("api_get_process_on").then(
      (answer) => {
        if (!gone) setCloud(answer?.effective === "cloud");
      },
      (e) => console.error("[Cloud] api_get_process_on failed:", e),
    );
    return () => {
      gone = true;
    };
  }, []);
  return cloud;
}
