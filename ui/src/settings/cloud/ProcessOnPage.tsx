// "Process on": whether recordings are turned into transcripts and outcomes on this device or in
// Brisel Cloud. Choosing Cloud without an account asks to sign in first, then chooses it.
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { cloudService } from "../../cloud/cloudService";
import { cloudErrorText } from "../../cloud/cloudText";
import { invoke } from "../../lib/ipc";
import { deviceNoun } from "../../shell/device";
import { Footnote, LeadParagraph, RadioList, SettingsSection } from "../kit";
import { CloudSignIn } from "./CloudSignIn";

interface ProcessOn {
  chosen?: string;
  effective?: string;
}

export function ProcessOnPage() {
  const device = deviceNoun();
  const [state, setState] = useState<ProcessOn | null>(null);
  const [checking, setChecking] = useState(false);
  const [needsSignIn, setNeedsSignIn] = useState(false);

  useEffect(() => {
    invoke<ProcessOn>("api_get_process_on").then(
      (p) => setState(p ?? { chosen: "device" }),
      (e) => console.error("[ProcessOn] Failed to read where processing happens:", e),
    );
  }, []);

  const send = async (mode: string) => {
    try {
      const answer = await invoke<ProcessOn>("api_set_process_on", { mode });
      setState(answer ?? { chosen: mode });
      setNeedsSignIn(false);
    } catch (e) {
      toast.error("Could not change where processing happens", { description: cloudErrorText(e) });
    }
  };

  const choose = async (mode: string) => {
    if (mode === "cloud") {
      setChecking(true);
      try {
        const status = await cloudService.status();
        if (!status?.signedIn) {
          setNeedsSignIn(true);
          return;
        }
      } catch (e) {
        toast.error("Could not reach Brisel Cloud", { description: cloudErrorText(e) });
        return;
      } finally {
        setChecking(false);
      }
    }
    await send(mode);
  };

  return (
    <>
      <LeadParagraph text={`Choose where the recording is turned into a transcript and an outcome. Device keeps everything on this ${device}.`} />
      <RadioList
        label="Process on"
        value={state?.chosen}
        disabled={!state || checking}
        onValueChange={(v) => void choose(v)}
        options={[
          { value: "device", label: "Device", description: `Transcription and the outcome run on this ${device}. The audio never leaves it.` },
          { value: "cloud", label: "Cloud", description: "The audio is uploaded, processed and deleted when transcription ends. The transcript and outcome come back as text." },
        ]}
      />
      {checking && <Footnote text="Checking Brisel Cloud…" />}
      {needsSignIn && (
        <SettingsSection title="Sign in to use Cloud" description="Cloud processing belongs to your Brisel account. Sign in, and Cloud is chosen for you.">
          <CloudSignIn onSignedIn={() => void cloudService.status().finally(() => void send("cloud"))} />
        </SettingsSection>
      )}
    </>
  );
}
