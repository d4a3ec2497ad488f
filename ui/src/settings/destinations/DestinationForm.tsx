// The form that adds a destination: it generates the signing secret and saves only after a test
// payload passed for exactly the name, URL and switches shown.
import { Loader2 } from "lucide-react";
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { writeClipboardText } from "../../lib/clipboard";
import { describeError } from "../../lib/errorText";
import { webhookService } from "../../sessions/webhookService";
import { Button } from "../../shell/kit/Button";
import { deviceNoun } from "../../shell/device";
import { RowButton, SettingsRow, SettingsSection, TextFieldRow, TitledSheet, ToggleRow, ValueRow } from "../kit";
import { abbreviateSecret, canSaveDestination, testButtonLabel, testResultLines, type TestState } from "./destinations";

export interface DestinationFormProps {
  open: boolean;
  initialName: string;
  onClose(): void;
  onSaved(): void;
}

export function DestinationForm({ open, initialName, onClose, onSaved }: DestinationFormProps) {
  return (
    <TitledSheet open={open} onOpenChange={(next) => !next && onClose()} title="New webhook" description="Name, URL, signing secret, a test payload before it can be saved.">
      {open && <DestinationFields initialName={initialName} onClose={onClose} onSaved={onSaved} />}
    </TitledSheet>
  );
}

function DestinationFields({ initialName, onClose, onSaved }: Omit<DestinationFormProps, "open">) {
  const [name, setName] = useState(initialName);
  const [url, setUrl] = useState("");
  const [secret, setSecret] = useState("");
  const [copied, setCopied] = useState(false);
  const [sendTranscript, setSendTranscript] = useState(false);
  const [sendConsent, setSendConsent] = useState(true);
  const [test, setTest] = useState<TestState>({ kind: "untested" });
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    webhookService.generateSecret().then(
      (s) => live && setSecret(typeof s === "string" ? s : ""),
      (e) => console.error("[settings] Could not generate a signing secret:", e),
    );
    return () => {
      live = false;
    };
  }, []);

  // Any change makes the last test say nothing about what would be saved.
  const changed =
    <T,>(set: (v: T) => void) =>
    (v: T) => {
      set(v);
      setTest({ kind: "untested" });
    };

  const runTest = async () => {
    setTest({ kind: "running" });
    try {
      const result = await webhookService.testDestination({ url: url.trim(), secret, sendTranscript, sendConsent });
      setTest({ kind: "done", result });
    } catch (e) {
      setTest({ kind: "done", result: { ok: false, status_code: null, status_text: null, elapsed_ms: 0, error: describeError(e), detail: null } });
    }
  };

  const save = async () => {
    setSaving(true);
    try {
      await webhookService.createDestination({ name, url: url.trim(), secret, sendTranscript, sendConsent });
      onSaved();
    } catch (e) {
      toast.error(describeError(e));
      setSaving(false);
    }
  };

  const copy = () =>
    writeClipboardText(secret).then(
      () => setCopied(true),
      () => toast.error("Failed to copy the secret"),
    );

  const passed = test.kind === "done" && test.result.ok;
  return (
    <div className="destination-form">
      <SettingsSection>
        <TextFieldRow title="Name" value={name} onChange={changed(setName)} placeholder="Zapier, n8n, your own server" />
        <TextFieldRow title="URL" type="url" mono value={url} onChange={changed(setUrl)} placeholder="https://" />
        <SettingsRow
          title="Signing secret"
          description={
            <>
              Every payload carries an HMAC-SHA256 signature in <code>X-Brisel-Signature</code>. Generated here, shown once.
            </>
          }
          control={<RowButton label={copied ? "Copied" : "Copy"} onClick={() => void copy()} disabled={!secret} />}
        >
          <p className="settings-path" data-testid="destination-secret">
            {abbreviateSecret(secret)}
          </p>
        </SettingsRow>
      </SettingsSection>
      <SettingsSection title="What goes over">
        <ToggleRow title="The outcome" description="Summary, decisions, actions, your notes. Always on." value onCheckedChange={() => {}} disabled />
        <ToggleRow title="Full transcript" description="Every line with speaker and timestamp." value={sendTranscript} onCheckedChange={changed(setSendTranscript)} />
        <ToggleRow title="Consent record" description="Who was told, when, in which language." value={sendConsent} onCheckedChange={changed(setSendConsent)} />
        <ValueRow title="The recording" description={`Never. Audio does not leave the ${deviceNoun()} by webhook.`} value="Locked" />
      </SettingsSection>
      <Button className="destination-test" size="lg" onClick={() => void runTest()} disabled={url.trim() === "" || test.kind === "running"}>
        {test.kind === "running" && <Loader2 size={14} className="spin" aria-hidden="true" />}
        {testButtonLabel(test)}
      </Button>
      {test.kind === "done" && (
        <pre className={passed ? "destination-test-result" : "destination-test-result is-warning"} role="status">
          {testResultLines(url.trim(), test.result).join("\n")}
        </pre>
      )}
      <div className="settings-sheet-buttons">
        <RowButton label="Cancel" onClick={onClose} />
        <RowButton label="Save destination" onClick={() => void save()} disabled={!canSaveDestination(name, test, saving)} />
      </div>
    </div>
  );
}
