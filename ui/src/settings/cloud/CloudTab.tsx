// The "Brisel Cloud" tab: where meetings are processed, signing in and out, deleting the cloud
// account and, in developer mode, pointing the application at a test service.
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { cloudService, useCloudStatus, type CloudStatus } from "../../cloud/cloudService";
import { cloudErrorText } from "../../cloud/cloudText";
import { invoke } from "../../lib/ipc";
import { ActionRow, ConfirmDialog, Eyebrow, Footnote, SettingsSection, TextFieldRow, ValueRow } from "../kit";
import { useSettingsNav } from "../settingsNav";
import { CloudSignIn } from "./CloudSignIn";
import { statusSummary } from "./cloudSignIn";
import { deviceNoun } from "../../shell/device";
import "../models/models.css";

/** The developer block shows in development builds only. */
export const developerMode = (): boolean => import.meta.env?.DEV === true;

export const DELETED_TEXT = "Your cloud account and its data were deleted.";
export const NOT_DELETED_TEXT = "Signed out here. The service could not be reached, so its copy was not deleted yet.";

/** The status hook's reads plus the ones an action asks for. */
export function useRefreshableCloudStatus(): { status: CloudStatus | null; refresh(): Promise<CloudStatus | null> } {
  const polled = useCloudStatus(true);
  const [fresh, setFresh] = useState<CloudStatus | null>(null);
  useEffect(() => setFresh(polled.status), [polled.status]);
  const refresh = async () => {
    try {
      const s = await cloudService.status();
      setFresh(s);
      return s;
    } catch {
      return null;
    }
  };
  return { status: fresh, refresh };
}

export function CloudTab({ devMode = developerMode() }: { devMode?: boolean }) {
  const nav = useSettingsNav();
  const { status, refresh } = useRefreshableCloudStatus();
  const [processOn, setProcessOn] = useState("");
  const [busy, setBusy] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [confirm, setConfirm] = useState(false);

  useEffect(() => {
    invoke<{ chosen?: string }>("api_get_process_on").then(
      (p) => setProcessOn(p?.chosen === "cloud" ? "Cloud" : "Device"),
      () => {},
    );
  }, []);

  const signOut = async () => {
    setBusy(true);
    try {
      await cloudService.signOut();
    } catch (e) {
      toast.error("Could not sign out", { description: cloudErrorText(e) });
    } finally {
      setBusy(false);
      await refresh();
    }
  };

  const deleteAccount = async () => {
    setDeleting(true);
    try {
      const answer = await cloudService.deleteAccount();
      if (answer?.serviceDeleted) toast.success(DELETED_TEXT);
      else toast.info(answer?.message || NOT_DELETED_TEXT);
      await refresh();
    } catch (e) {
      toast.error("Could not delete your cloud account", { description: cloudErrorText(e) });
    } finally {
      setDeleting(false);
    }
  };

  const signedIn = !!status?.signedIn;
  const isStatic = status?.tokenKind === "static";
  return (
    <>
      <Eyebrow text="Preview · not connected to a service" />
      <SettingsSection>
        <ValueRow title="Process on" value={processOn} onPress={() => nav.open("processOn")} />
        {!signedIn && <CloudSignIn onSignedIn={() => void refresh()} />}
        {signedIn && !isStatic && <ValueRow title="Account" value={status?.account?.email ?? ""} />}
        {signedIn && (
          <ActionRow
            title="Sign out"
            description="Processing goes back to this device until you sign in again."
            actionLabel="Sign out"
            onAction={() => void signOut()}
            disabled={busy}
          />
        )}
        {signedIn && !isStatic && (
          <ActionRow
            title="Delete my cloud account and data"
            description="Erases your account and everything the cloud holds for it. Recordings and meetings on this device stay."
            actionLabel={deleting ? "Deleting…" : "Delete"}
            variant="destructive"
            disabled={deleting}
            onAction={() => setConfirm(true)}
          />
        )}
      </SettingsSection>
      {devMode && <CloudDevBlock status={status} refresh={refresh} />}
      <Footnote text="With cloud processing on, audio is uploaded, transcribed and deleted when transcription ends; the text is kept for at most 24 hours so your device can fetch it." />
      <ConfirmDialog
        open={confirm}
        onOpenChange={setConfirm}
        title="Delete your cloud account?"
        body="Brisel Cloud erases your account and any meetings it still holds. Processing goes back to this device, and nothing on this device is lost."
        confirmLabel="Delete account and data"
        onConfirm={() => void deleteAccount()}
      />
    </>
  );
}

export function CloudDevBlock({ status, refresh }: { status: CloudStatus | null; refresh(): Promise<unknown> }) {
  const [address, setAddress] = useState("");
  const [betaKey, setBetaKey] = useState("");
  const [devEmail, setDevEmail] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (address === "" && status?.serviceUrl) setAddress(status.serviceUrl);
    // Filled while empty only: typing must not be overwritten by a status read.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [status?.serviceUrl]);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
      await refresh();
    }
  };

  const saveAddress = () =>
    run(async () => {
      try {
        if (betaKey.trim()) {
          await cloudService.setConnection(address.trim(), betaKey.trim());
          toast.success("Using the beta key.");
        } else {
          await cloudService.setServiceUrl(address.trim());
          toast.success("Address saved. Sign in to use it.");
        }
        setBetaKey("");
      } catch (e) {
        toast.error("Could not save the address", { description: cloudErrorText(e) });
      }
    });

  const devSignIn = () =>
    run(async () => {
      try {
        if (address.trim()) await cloudService.setServiceUrl(address.trim());
        await cloudService.devSignIn(devEmail.trim());
        const s = await cloudService.status().catch(() => null);
        toast.success(`Signed in as ${s?.account?.email || devEmail.trim()}.`);
      } catch (e) {
        toast.error("Dev sign in failed", { description: cloudErrorText(e) });
      }
    });

  const forget = () =>
    run(async () => {
      try {
        await cloudService.clearConnection();
        setAddress("");
        toast.success("Forgotten on this device.");
      } catch (e) {
        toast.error("Could not forget the connection", { description: cloudErrorText(e) });
      }
    });

  return (
    <>
      <Eyebrow text="Developer: test service" />
      <SettingsSection>
        <ValueRow title="Signed in as" value={statusSummary(status)} />
        <TextFieldRow
          title="Service address"
          description={`An HTTPS address, or http://localhost:8787 for a service on this ${deviceNoun()}.`}
          type="url"
          mono
          placeholder="https://cloud.example.com"
          value={address}
          onChange={setAddress}
          disabled={busy}
        />
        <TextFieldRow title="Beta key" description="Optional. Leave empty to sign in with an account." type="password" mono value={betaKey} onChange={setBetaKey} disabled={busy} />
        <TextFieldRow
          title="Dev sign in (email)"
          description="No code: needs a service started with DEV_LOGIN=1. Uses the address above."
          type="email"
          value={devEmail}
          onChange={setDevEmail}
          disabled={busy}
          action={{ label: "Sign in", onClick: () => void devSignIn(), disabled: busy || devEmail.trim() === "" }}
        />
        <ActionRow
          title="Save address"
          description="Saves the address (or the beta key). A different address forgets the previous token."
          actionLabel={busy ? "Working…" : "Save"}
          onAction={() => void saveAddress()}
          disabled={busy || address.trim() === ""}
        />
        <ActionRow
          title="Forget this connection"
          description="Clears the address and token on this device. Nothing is deleted on the service."
          actionLabel="Forget"
          variant="destructive"
          onAction={() => void forget()}
          disabled={busy}
        />
      </SettingsSection>
      <Footnote text="Only visible in developer mode." />
    </>
  );
}
