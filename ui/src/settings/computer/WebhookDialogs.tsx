// The event webhook's edit dialog and its delivery history.
import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import { describeError } from "../../lib/errorText";
import { EVENT_TYPES, webhookService, type EventWebhook, type PayloadMode, type WebhookDelivery } from "../../sessions/webhookService";
import { RowButton, TitledSheet } from "../kit";
import { eventTypeLabel, parseEventTypes } from "../destinations/destinations";
import { localDateTime } from "./localApi";

export interface WebhookFormValues {
  url: string;
  description: string;
  eventTypes: string[];
  payloadMode: PayloadMode;
}

export function formValuesOf(webhook: EventWebhook | null): WebhookFormValues {
  if (!webhook) return { url: "", description: "", eventTypes: [...EVENT_TYPES], payloadMode: "metadata_only" };
  return { url: webhook.url, description: webhook.description ?? "", eventTypes: parseEventTypes(webhook.event_types), payloadMode: webhook.payload_mode === "full_content" ? "full_content" : "metadata_only" };
}

/** Why the values cannot be saved, or null when they can. */
export function webhookFormError(v: WebhookFormValues): string | null {
  if (v.url.trim() === "") return "Webhook URL is required";
  if (v.eventTypes.length === 0) return "Select at least one event type";
  return null;
}

export function WebhookEditDialog({ webhook, open, onClose, onSaved }: { webhook: EventWebhook | null; open: boolean; onClose(): void; onSaved(): void }) {
  const [values, setValues] = useState<WebhookFormValues>(() => formValuesOf(webhook));
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    if (open) setValues(formValuesOf(webhook));
  }, [open, webhook]);

  const save = async () => {
    const refused = webhookFormError(values);
    if (refused) {
      toast.error(refused);
      return;
    }
    const description = values.description.trim();
    const fields = { url: values.url.trim(), description: description === "" ? null : description, eventTypes: values.eventTypes, payloadMode: values.payloadMode };
    setSaving(true);
    try {
      if (webhook) {
        await webhookService.updateWebhook(webhook.id, fields);
        toast.success("Webhook updated");
      } else {
        await webhookService.createWebhook(fields);
        toast.success("Webhook created");
      }
      onSaved();
    } catch (e) {
      toast.error(`Failed to save webhook: ${describeError(e)}`);
    } finally {
      setSaving(false);
    }
  };

  const set = (change: Partial<WebhookFormValues>) => setValues((v) => ({ ...v, ...change }));
  return (
    <TitledSheet open={open} onOpenChange={(next) => !next && onClose()} title={webhook ? "Edit webhook" : "Add webhook"}>
      <div className="webhook-form">
        <label className="webhook-field">
          <span>Endpoint URL</span>
          <input type="url" className="is-mono" value={values.url} placeholder="https://example.com/webhooks/brisel" onChange={(e) => set({ url: e.target.value })} />
        </label>
        <label className="webhook-field">
          <span>Description (optional)</span>
          <textarea value={values.description} placeholder="What is this webhook for?" onChange={(e) => set({ description: e.target.value })} />
        </label>
        <fieldset className="webhook-field">
          <legend>Events</legend>
          {EVENT_TYPES.map((t) => (
            <label key={t} className="webhook-check">
              <input
                type="checkbox"
                checked={values.eventTypes.includes(t)}
                onChange={(e) => set({ eventTypes: e.target.checked ? [...values.eventTypes, t] : values.eventTypes.filter((x) => x !== t) })}
              />
              {eventTypeLabel(t)}
            </label>
          ))}
        </fieldset>
        <fieldset className="webhook-field" role="radiogroup" aria-label="Payload content">
          <legend>Payload content</legend>
          <label className="webhook-check">
            <input type="radio" name="payload" checked={values.payloadMode === "metadata_only"} onChange={() => set({ payloadMode: "metadata_only" })} />
            <span>
              Metadata only (recommended)
              <small>Sends meeting id, title, segment count, and timestamps. No transcript text.</small>
            </span>
          </label>
          <label className="webhook-check">
            <input type="radio" name="payload" checked={values.payloadMode === "full_content"} onChange={() => set({ payloadMode: "full_content" })} />
            <span>
              Full content
              <small>Full content sends your meeting transcript text to this external URL over the internet. Only enable this for endpoints you trust.</small>
            </span>
          </label>
        </fieldset>
        <div className="settings-sheet-buttons">
          <RowButton label="Cancel" onClick={onClose} />
          <RowButton label={saving ? "Saving..." : webhook ? "Save changes" : "Add webhook"} onClick={() => void save()} disabled={saving} />
        </div>
      </div>
    </TitledSheet>
  );
}

const statusClass = (status: string) => (status === "success" ? "chip is-success" : status === "failed" ? "chip is-warning" : "chip");

export function DeliveryHistoryDialog({ webhook, onClose }: { webhook: EventWebhook; onClose(): void }) {
  const [deliveries, setDeliveries] = useState<WebhookDelivery[] | null>(null);
  const [retrying, setRetrying] = useState<string | null>(null);

  const load = useCallback(async () => {
    try {
      const page = await webhookService.listDeliveries(webhook.id, 50, 0);
      setDeliveries(Array.isArray(page?.deliveries) ? page.deliveries : []);
    } catch (e) {
      console.error("[settings] Failed to load delivery history:", e);
      toast.error("Failed to load delivery history");
      setDeliveries((d) => d ?? []);
    }
  }, [webhook.id]);

  useEffect(() => {
    void load();
  }, [load]);

  const retry = async (id: string) => {
    setRetrying(id);
    try {
      await webhookService.retryDelivery(id);
      toast.success("Retry queued");
      await load();
    } catch (e) {
      console.error("[settings] Failed to queue retry:", e);
      toast.error("Failed to queue retry");
    } finally {
      setRetrying(null);
    }
  };

  return (
    <TitledSheet open onOpenChange={(next) => !next && onClose()} title={`Delivery history — ${webhook.url}`}>
      {deliveries === null ? (
        <p>Loading...</p>
      ) : deliveries.length === 0 ? (
        <p>No deliveries yet.</p>
      ) : (
        <table className="delivery-table">
          <thead>
            <tr>
              <th>Event</th>
              <th>Status</th>
              <th>Attempts</th>
              <th>Response</th>
              <th>Updated</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {deliveries.map((d) => (
              <tr key={d.id}>
                <td>{d.event_type}</td>
                <td>
                  <span className={statusClass(d.status)} title={d.last_error ?? undefined}>
                    {d.status}
                  </span>
                </td>
                <td>{`${d.attempt_count}/${d.max_attempts}`}</td>
                <td>{typeof d.response_status_code === "number" ? d.response_status_code : "—"}</td>
                <td>{localDateTime(d.updated_at) ?? d.updated_at}</td>
                <td>{d.status === "failed" && <RowButton label="Retry" onClick={() => void retry(d.id)} disabled={retrying === d.id} />}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div className="settings-sheet-buttons">
        <RowButton label="Close" onClick={onClose} />
      </div>
    </TitledSheet>
  );
}
