// The "Send to" tab: the destinations' switches, the one app integration and the way to add a
// destination. Switches move at once; a refused switch reloads the list to show the truth.
import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import { webhookService } from "../../sessions/webhookService";
import { Button } from "../../shell/kit/Button";
import { sessionService } from "../../sessions/sessionService";
import { ActionRow, Footnote, LeadParagraph, SettingsSection, ToggleRow } from "../kit";
import { DestinationForm } from "./DestinationForm";
import { hasFailed, kindPrefix, statusText, type Destination } from "./destinations";

export function useDestinations() {
  const [destinations, setDestinations] = useState<Destination[] | null>(null);
  const reload = useCallback(async () => {
    try {
      const list = await sessionService.listDestinations();
      setDestinations(Array.isArray(list) ? (list as Destination[]) : []);
    } catch (e) {
      console.error("[settings] Failed to list destinations:", e);
      setDestinations((d) => d ?? []);
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { destinations, setDestinations, reload };
}

export function SendToTab() {
  const { destinations, setDestinations, reload } = useDestinations();
  const [form, setForm] = useState<string | null>(null);

  const toggle = async (d: Destination, enabled: boolean) => {
    setDestinations((list) => list?.map((x) => (x.id === d.id ? { ...x, enabled } : x)) ?? list);
    try {
      await webhookService.toggleWebhook(d.id, enabled);
    } catch (e) {
      console.error("[settings] Could not switch a destination:", e);
      toast.error(`Could not switch ${d.name}`);
      await reload();
    }
  };

  const list = destinations ?? [];
  const hasKavrin = list.some((d) => d.name.toLowerCase().includes("kavrin"));
  return (
    <>
      <LeadParagraph text="Every finished outcome goes to the places switched on. Audio is never sent to them." />
      {list.length > 0 && (
        <SettingsSection>
          {list.map((d) => (
            <ToggleRow
              key={d.id}
              title={d.name}
              description={<span className={hasFailed(d) ? "is-warning" : undefined}>{kindPrefix(d) + statusText(d)}</span>}
              value={d.enabled}
              onCheckedChange={(on) => void toggle(d, on)}
            />
          ))}
        </SettingsSection>
      )}
      {destinations !== null && list.length === 0 && (
        <div className="settings-empty">
          <p className="settings-empty-heading">No apps connected.</p>
          <Footnote text="Add a webhook or connect Kavrin to send an outcome with one click. Copy and PDF work without." />
        </div>
      )}
      {destinations !== null && !hasKavrin && (
        <SettingsSection title="Apps" description="An app only receives what you send it.">
          <ActionRow
            title="Kavrin"
            description="Not connected. Actions and decisions from an outcome can become agent tasks in your Kavrin workspace."
            actionLabel="Connect with Kavrin"
            onAction={() => setForm("Kavrin")}
          />
        </SettingsSection>
      )}
      <Button className="settings-wide-button" size="lg" variant="secondary" onClick={() => setForm("")}>
        Add a webhook
      </Button>
      <Footnote text="Webhooks carry the outcome and, if you allow it, the transcript. Signed with a secret shown once." />
      <DestinationForm
        open={form !== null}
        initialName={form ?? ""}
        onClose={() => setForm(null)}
        onSaved={() => {
          setForm(null);
          void reload();
        }}
      />
    </>
  );
}
