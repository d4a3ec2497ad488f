// The event webhooks and the destinations' commands, one call each; failures go to the caller.
import { invoke as ipcInvoke } from "../lib/ipc";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export const EVENT_TYPES = ["transcription.completed"] as const;

export type PayloadMode = "metadata_only" | "full_content";

export interface EventWebhook {
  id: string;
  url: string;
  description: string | null;
  /** A JSON list of event names, as stored. */
  event_types: string;
  payload_mode: PayloadMode;
  enabled: boolean;
  secret: string;
}

export interface WebhookDelivery {
  id: string;
  event_type: string;
  status: "pending" | "success" | "failed" | string;
  last_error: string | null;
  attempt_count: number;
  max_attempts: number;
  response_status_code: number | null;
  updated_at: string;
}

export interface WebhookFields {
  url: string;
  description: string | null;
  eventTypes: string[];
  payloadMode: PayloadMode;
}

export interface DestinationTestResult {
  ok: boolean;
  status_code: number | null;
  status_text: string | null;
  elapsed_ms: number;
  error: string | null;
  detail: string | null;
}

export interface NewDestination {
  name: string;
  url: string;
  secret: string;
  sendTranscript: boolean;
  sendConsent: boolean;
}

/** The in-page event after any change of the destinations or webhooks (Settings' summaries follow it). */
export const DESTINATIONS_CHANGED_EVENT = "brisel:destinations-changed";

export function createWebhookService(invoke: Invoke = ipcInvoke) {
  // A change that went through is told to the rest of the page.
  const changing = async <T,>(change: Promise<T>): Promise<T> => {
    const result = await change;
    if (typeof window !== "undefined") window.dispatchEvent(new Event(DESTINATIONS_CHANGED_EVENT));
    return result;
  };
  return {
    listWebhooks: () => invoke<EventWebhook[]>("api_list_webhooks"),
    createWebhook: (f: WebhookFields) => changing(invoke<unknown>("api_create_webhook", { ...f })),
    updateWebhook: (id: string, f: WebhookFields) => changing(invoke<unknown>("api_update_webhook", { id, ...f })),
    deleteWebhook: (id: string) => changing(invoke<unknown>("api_delete_webhook", { id })),
    toggleWebhook: (id: string, enabled: boolean) => changing(invoke<unknown>("api_toggle_webhook", { id, enabled })),
    regenerateSecret: (id: string) => invoke<string>("api_regenerate_webhook_secret", { id }),
    sendTestPing: (id: string) => invoke<unknown>("api_send_test_webhook_ping", { id }),
    listDeliveries: (webhookId: string, limit = 50, offset = 0) =>
      invoke<{ deliveries?: WebhookDelivery[] }>("api_list_webhook_deliveries", { webhookId, limit, offset }),
    retryDelivery: (deliveryId: string) => invoke<unknown>("api_retry_webhook_delivery", { deliveryId }),
    // The destinations ("Send to") are webhooks rows with a name; they share the switch above.
    generateSecret: () => invoke<string>("api_generate_webhook_secret"),
    testDestination: (d: Omit<NewDestination, "name">) => invoke<DestinationTestResult>("api_test_destination", { ...d }),
    createDestination: (d: NewDestination) => changing(invoke<unknown>("api_create_destination", { ...d })),
    setDestinationRule: (id: string, tag: string | null) => changing(invoke<unknown>("api_set_destination_rule", { id, tag })),
  };
}

export type WebhookService = ReturnType<typeof createWebhookService>;

export const webhookService: WebhookService = createWebhookService();
