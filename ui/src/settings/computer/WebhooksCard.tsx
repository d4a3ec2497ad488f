// Event webhooks: subscriptions to application events with their secrets, test pings and
// delivery history. A switch moves at once; a refused switch reloads the list.
import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import { writeClipboardText } from "../../lib/clipboard";
import { WEBHOOKS_NEED_A_KEYRING, useDesktopSupport } from "../../lib/desktopSupport";
import { webhookService, type EventWebhook } from "../../sessions/webhookService";
import { ActionRow, ConfirmDialog, KitSwitch, SettingsSection } from "../kit";
import { eventTypeLabel, parseEventTypes } from "../destinations/destinations";
import { DeliveryHistoryDialog, WebhookEditDialog } from "./WebhookDialogs";

type Confirm = { kind: "delete" | "regenerate"; webhook: EventWebhook } | null;

export function WebhooksCard() {
  const [webhooks, setWebhooks] = useState<EventWebhook[] | null>(null);
  const [editing, setEditing] = useState<{ webhook: EventWebhook | null } | null>(null);
  const [history, setHistory] = useState<EventWebhook | null>(null);
  const [menu, setMenu] = useState<string | null>(null);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const support = useDesktopSupport();

  const load = useCallback(async () => {
    try {
      const list = await webhookService.listWebhooks();
      setWebhooks(Array.isArray(list) ? list : []);
    } catch (e) {
      console.error("[settings] Failed to load webhooks:", e);
      toast.error("Failed to load webhooks");
      setWebhooks((w) => w ?? []);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const toggle = async (w: EventWebhook, enabled: boolean) => {
    setWebhooks((list) => list?.map((x) => (x.id === w.id ? { ...x, enabled } : x)) ?? list);
    try {
      await webhookService.toggleWebhook(w.id, enabled);
    } catch (e) {
      console.error("[settings] Failed to update webhook:", e);
      toast.error("Failed to update webhook");
      await load();
    }
  };

  const ping = (w: EventWebhook) =>
    webhookService.sendTestPing(w.id).then(
      () => toast.success("Test ping sent", { description: "Check the delivery history for the result." }),
      () => toast.error("Failed to send test ping"),
    );

  const copySecret = (w: EventWebhook) =>
    writeClipboardText(w.secret).then(
      () => toast.success("Secret copied to clipboard"),
      () => toast.error("Failed to copy secret"),
    );

  const regenerate = async (w: EventWebhook) => {
    try {
      const secret = await webhookService.regenerateSecret(w.id);
      await writeClipboardText(secret).catch(() => {});
      toast.success("Secret regenerated", { description: `New secret: ${secret} (copied to clipboard). It will not be shown again.` });
      await load();
    } catch (e) {
      console.error("[settings] Failed to regenerate secret:", e);
      toast.error("Failed to regenerate secret");
    }
  };

  const remove = async (w: EventWebhook) => {
    try {
      await webhookService.deleteWebhook(w.id);
      toast.success("Webhook deleted");
      await load();
    } catch (e) {
      console.error("[settings] Failed to delete webhook:", e);
      toast.error("Failed to delete webhook");
    }
  };

  const item = (label: string, action: () => void, className?: string) => (
    <button
      type="button"
      role="menuitem"
      className={className}
      onClick={() => {
        setMenu(null);
        action();
      }}
    >
      {label}
    </button>
  );

  return (
    <SettingsSection title="Webhooks" description="Get notified when Brisel events happen, like a finished transcription.">
      {webhooks === null && <p className="settings-row-description">Loading webhooks…</p>}
      {webhooks?.length === 0 && <p className="settings-row-description">No webhooks configured yet.</p>}
      {webhooks?.map((w) => (
        <div key={w.id} className="settings-row webhook-row">
          <div className="settings-row-text">
            <p className="settings-row-title webhook-url">{w.url}</p>
            {w.description && <p className="settings-row-description">{w.description}</p>}
            <div className="webhook-chips">
              {parseEventTypes(w.event_types).map((t) => (
                <span key={t} className="chip">
                  {eventTypeLabel(t)}
                </span>
              ))}
              {w.payload_mode === "full_content" && <span className="chip is-warning">Full content</span>}
            </div>
          </div>
          <div className="settings-row-control more-anchor">
            <KitSwitch size="medium" checked={w.enabled} aria-label={`${w.url} enabled`} onCheckedChange={(on) => void toggle(w, on)} />
            <button type="button" className="kit-row-button glass" aria-label="More" aria-expanded={menu === w.id} onClick={() => setMenu(menu === w.id ? null : w.id)}>
              More
            </button>
            {menu === w.id && (
              <div role="menu" aria-label="More" className="more-menu glass">
                {item("Edit", () => setEditing({ webhook: w }))}
                {item("Send test ping", () => void ping(w))}
                {item("Delivery history", () => setHistory(w))}
                {item("Copy secret", () => void copySecret(w))}
                {item("Regenerate secret", () => setConfirm({ kind: "regenerate", webhook: w }))}
                <hr />
                {item("Delete", () => setConfirm({ kind: "delete", webhook: w }), "is-warning")}
              </div>
            )}
          </div>
        </div>
      ))}
      {support?.keyring === false && (
        <div className="settings-status" role="status" data-webhooks="no-keyring">
          <p className="settings-row-description">{WEBHOOKS_NEED_A_KEYRING}</p>
        </div>
      )}
      <ActionRow title="Add webhook" actionLabel="Add" disabled={support?.keyring === false} onAction={() => setEditing({ webhook: null })} />
      <WebhookEditDialog
        open={editing !== null}
        webhook={editing?.webhook ?? null}
        onClose={() => setEditing(null)}
        onSaved={() => {
          setEditing(null);
          void load();
        }}
      />
      {history && <DeliveryHistoryDialog webhook={history} onClose={() => setHistory(null)} />}
      <ConfirmDialog
        open={confirm?.kind === "delete"}
        onOpenChange={(open) => !open && setConfirm(null)}
        title="Delete this webhook?"
        body={`${confirm?.webhook.url ?? ""} stops receiving events. This cannot be undone.`}
        confirmLabel="Delete"
        onConfirm={() => confirm && void remove(confirm.webhook)}
      />
      <ConfirmDialog
        open={confirm?.kind === "regenerate"}
        onOpenChange={(open) => !open && setConfirm(null)}
        title="Regenerate the signing secret?"
        body="Any existing integration using the old secret will need to be updated."
        confirmLabel="Regenerate"
        onConfirm={() => confirm && void regenerate(confirm.webhook)}
      />
    </SettingsSection>
  );
}
