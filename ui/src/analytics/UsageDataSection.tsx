// The consent controls of the Privacy settings: sharing switches on at once, and off only after
// the dialog that shows what is collected. The user id is shown while sharing is on.
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { describeError } from "../lib/errorText";
import { invoke } from "../lib/ipc";
import { writeClipboardText } from "../lib/clipboard";
import { Analytics, analyticsEnv } from "./Analytics";
import { useAnalyticsConsent } from "./AnalyticsConsentProvider";
import { AnalyticsTransparencyDialog } from "./AnalyticsTransparencyDialog";
import { ActionRow, KitSwitch, SettingsRow, SettingsSection } from "../settings/kit";

export const PRIVACY_POLICY_URL = "https://brisel.app/privacy";
/** The word sent as "platform" when sharing is switched on here: the desktop shell's. */
export const SHELL_PLATFORM = "webkitgtk";

async function writeConsent(optedIn: boolean): Promise<void> {
  const store = await analyticsEnv.openStore();
  await store.set("analyticsOptedIn", optedIn);
  await store.set("analyticsDefaultOffMigrationV1", true);
  await store.save();
}

export function UsageDataSection() {
  const { isAnalyticsOptedIn, setIsAnalyticsOptedIn } = useAnalyticsConsent();
  const [busy, setBusy] = useState(false);
  const [userId, setUserId] = useState<string | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [appVersion, setAppVersion] = useState("");

  useEffect(() => {
    if (!isAnalyticsOptedIn) {
      setUserId(null);
      return;
    }
    let cancelled = false;
    void Analytics.getPersistentUserId().then((id) => !cancelled && setUserId(id));
    return () => {
      cancelled = true;
    };
  }, [isAnalyticsOptedIn]);

  useEffect(() => {
    invoke<string>("plugin:app|version").then(setAppVersion, () => {});
  }, []);

  const switchOn = async () => {
    setIsAnalyticsOptedIn(true);
    setBusy(true);
    try {
      await writeConsent(true);
      const id = await Analytics.getPersistentUserId();
      await Analytics.init();
      const version = await invoke<string>("plugin:app|version");
      await Analytics.identify(id, {
        app_version: version,
        platform: SHELL_PLATFORM,
        first_seen: new Date(analyticsEnv.now()).toISOString(),
        os: navigator.platform,
      });
      await Analytics.startSession(id);
      await Analytics.trackAppStarted();
      try {
        await invoke("track_analytics_enabled");
      } catch (e) {
        console.error("Failed to track analytics enabled:", e);
      }
    } catch (e) {
      console.error("Failed to toggle analytics:", e);
      setIsAnalyticsOptedIn(false);
      toast.error("Could not change usage data sharing");
    } finally {
      setBusy(false);
    }
  };

  const askToSwitchOff = () => {
    setDialogOpen(true);
    invoke("track_analytics_transparency_viewed").catch((e) => console.error("Failed to track transparency view:", e));
  };

  const confirmOff = async () => {
    setDialogOpen(false);
    setIsAnalyticsOptedIn(false);
    setBusy(true);
    try {
      await writeConsent(false);
      try {
        await invoke("track_analytics_disabled");
      } catch (e) {
        console.error("Failed to track analytics disabled:", e);
      }
      await Analytics.disable();
    } catch (e) {
      console.error("Failed to toggle analytics:", e);
      setIsAnalyticsOptedIn(true);
      toast.error("Could not change usage data sharing");
    } finally {
      setBusy(false);
    }
  };

  const copyUserId = async () => {
    if (!userId) return;
    try {
      await writeClipboardText(userId);
      toast.success("User ID copied");
      await Analytics.track("user_id_copied", { user_id: userId });
    } catch (e) {
      console.error("Failed to copy user ID:", e);
    }
  };

  const openPrivacyPolicy = () => {
    invoke("open_external_url", { url: PRIVACY_POLICY_URL }).catch((e) => {
      console.error("Failed to open privacy policy link:", e);
      toast.error("The privacy policy could not be opened", { description: `${describeError(e)}. It is at ${PRIVACY_POLICY_URL}` });
    });
  };

  return (
    <SettingsSection title="Usage data">
      <SettingsRow
        title={<label htmlFor="share-usage-data">Share usage data</label>}
        description="Never audio or text. Identified only by a random ID on this device."
        descriptionId="share-usage-data-description"
        control={
          <KitSwitch
            id="share-usage-data"
            size="medium"
            checked={isAnalyticsOptedIn}
            disabled={busy}
            aria-describedby="share-usage-data-description"
            onCheckedChange={(on) => (on ? void switchOn() : askToSwitchOff())}
          />
        }
      />
      {isAnalyticsOptedIn && userId && (
        <ActionRow title="Your user ID" description="Share it when you report a problem." actionLabel="Copy" onAction={() => void copyUserId()}>
          <code className="user-id settings-mono">{userId}</code>
        </ActionRow>
      )}
      <ActionRow
        title="Privacy policy"
        description="Your meetings, transcripts and recordings stay private and on this device."
        actionLabel="Open"
        onAction={openPrivacyPolicy}
      />
      <AnalyticsTransparencyDialog
        open={dialogOpen}
        onOpenChange={setDialogOpen}
        onConfirmDisable={() => void confirmOff()}
        appVersion={appVersion}
      />
    </SettingsSection>
  );
}
