// The local HTTP API switch and, while it is on, its address, port and token. The plain token is
// kept only in this component's state: it is shown once and never read back from the back end.
import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import { writeClipboardText } from "../../lib/clipboard";
import { describeError } from "../../lib/errorText";
import { deviceNoun } from "../../shell/device";
import { ActionRow, ConfirmDialog, PathRow, SettingsRow, SettingsSection, TextFieldRow, ToggleRow, ValueRow } from "../kit";
import { PORT_RANGE_MESSAGE, baseUrl, localApiService, parsePort, tokenDescription, type LocalApiStatus } from "./localApi";

export function LocalApiSections() {
  const [status, setStatus] = useState<LocalApiStatus | null>(null);
  const [portText, setPortText] = useState("");
  const [token, setToken] = useState<string | null>(null);
  const [switching, setSwitching] = useState(false);
  const [savingPort, setSavingPort] = useState(false);
  const [regenerating, setRegenerating] = useState(false);
  const [confirming, setConfirming] = useState(false);

  const load = useCallback(async () => {
    try {
      const next = await localApiService.status();
      setStatus(next);
      setPortText(String(next.port));
    } catch (e) {
      console.error("[settings] Failed to load local API status:", e);
      toast.error("Failed to load local API status");
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const showToken = (plain: string) => {
    setToken(plain);
    writeClipboardText(plain).catch(() => {});
  };

  const toggle = async (on: boolean) => {
    setSwitching(true);
    try {
      if (on) {
        const plain = await localApiService.enable();
        if (typeof plain === "string" && plain !== "") showToken(plain);
      } else {
        await localApiService.disable();
        setToken(null);
      }
    } catch (e) {
      console.error("[settings] Local API switch failed:", e);
      toast.error(on ? "Failed to enable local API" : "Failed to disable local API");
    }
    await load();
    setSwitching(false);
  };

  const savePort = async () => {
    if (savingPort || !status || portText === String(status.port)) return;
    const port = parsePort(portText);
    if (port === null) {
      toast.error(PORT_RANGE_MESSAGE);
      return;
    }
    setSavingPort(true);
    try {
      await localApiService.setPort(port);
      toast.success("Port updated");
      await load();
    } catch (e) {
      toast.error(`Failed to update port: ${describeError(e)}`);
    } finally {
      setSavingPort(false);
    }
  };

  const regenerate = async () => {
    setRegenerating(true);
    try {
      showToken(await localApiService.regenerate());
      await load();
    } catch (e) {
      console.error("[settings] Failed to regenerate API key:", e);
      toast.error("Failed to regenerate API key");
    } finally {
      setRegenerating(false);
    }
  };

  const copy = (text: string, done: string) =>
    writeClipboardText(text).then(
      () => toast.success(done),
      () => toast.error("Failed to copy"),
    );

  const enabled = status?.enabled === true;
  return (
    <>
      <SettingsSection>
        <ToggleRow
          title="Local API"
          description={enabled && !status?.running ? "On, but not listening. Check that the port is free." : `Serves meetings on this ${deviceNoun()}.`}
          value={enabled}
          onCheckedChange={(on) => void toggle(on)}
          disabled={status === null || switching}
        />
        <ValueRow title="Models" description="Chosen automatically." value="Auto" />
      </SettingsSection>
      {enabled && status && (
        <SettingsSection title="Local API" description="Bound to 127.0.0.1, never exposed to the network.">
          <PathRow title="Address" path={baseUrl(status.port)} actions={[{ label: "Copy", onClick: () => void copy(baseUrl(status.port), "Base URL copied to clipboard") }]} />
          <TextFieldRow
            title="Port"
            description="1024 to 65535. The API restarts on the new port."
            mono
            value={portText}
            onChange={setPortText}
            onEnter={() => void savePort()}
            action={{ label: savingPort ? "Saving…" : "Save", onClick: () => void savePort(), disabled: savingPort || portText === String(status.port) }}
          />
          <ActionRow title="Token" description={tokenDescription(status)} actionLabel={regenerating ? "Regenerating…" : "Regenerate"} onAction={() => setConfirming(true)} disabled={regenerating} />
          {token && (
            <PathRow
              title="New token · shown once"
              description="Copied to your clipboard. Keep it somewhere safe."
              path={token}
              actions={[{ label: "Copy", onClick: () => void copy(token, "Token copied to clipboard") }]}
            />
          )}
          <SettingsRow description="Send the token as “Authorization: Bearer <token>”. The routes: /api/v1/health, /api/v1/meetings, /api/v1/meetings/<id> with …/summary and …/transcript, at most 120 requests a minute." />
        </SettingsSection>
      )}
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title="Regenerate the token?"
        body="Any script or tool using the current token will need to be updated."
        confirmLabel="Regenerate"
        onConfirm={() => void regenerate()}
      />
    </>
  );
}
