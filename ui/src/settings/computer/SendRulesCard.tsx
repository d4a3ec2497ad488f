// Per destination, whether a tag sends its outcomes there on its own. The back end clears a tag
// from every other destination when it is set, so a tag is automatic for at most one.
import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import { describeError } from "../../lib/errorText";
import { sessionService } from "../../sessions/sessionService";
import { webhookService } from "../../sessions/webhookService";
import { PickerSheet } from "../../shell/PickerSheet";
import { ActionRow, RowButton, SettingsRow, SettingsSection } from "../kit";
import { DestinationForm } from "../destinations/DestinationForm";
import { hasFailed, ruleOptions, statusText, type Destination } from "../destinations/destinations";

export function SendRulesCard() {
  const [destinations, setDestinations] = useState<Destination[]>([]);
  const [tags, setTags] = useState<string[]>([]);
  const [ruleFor, setRuleFor] = useState<Destination | null>(null);
  const [adding, setAdding] = useState(false);

  const reload = useCallback(async () => {
    const [list, tagList] = await Promise.all([
      sessionService.listDestinations().catch((e) => (console.error("[settings] Failed to list destinations:", e), null)),
      sessionService.listTags().catch((e) => (console.error("[settings] Failed to list tags:", e), null)),
    ]);
    if (Array.isArray(list)) setDestinations(list as Destination[]);
    if (Array.isArray(tagList)) setTags(tagList.map((t) => String(t?.name ?? "")).filter((t) => t !== ""));
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  const choose = async (d: Destination, tag: string) => {
    try {
      await webhookService.setDestinationRule(d.id, tag === "" ? null : tag);
    } catch (e) {
      toast.error(describeError(e));
    }
    await reload();
  };

  const rule = ruleFor ? ruleOptions(ruleFor, destinations, tags) : null;
  return (
    <SettingsSection title="Send rules" description="Where an outcome can go when you send it. A tag can send on its own; everything else waits for a click. Audio never travels.">
      {destinations.map((d) => (
        <SettingsRow
          key={d.id}
          title={d.name}
          description={<span className={hasFailed(d) ? "is-warning" : undefined}>{statusText(d)}</span>}
          control={<RowButton label={d.auto_tag ? `Automatic for ${d.auto_tag}` : "Ask each time"} onClick={() => setRuleFor(d)} />}
        />
      ))}
      <ActionRow title="New webhook" description="Name, URL, signing secret, a test payload before it can be saved." actionLabel="Add" onAction={() => setAdding(true)} />
      {ruleFor && rule && (
        <PickerSheet
          open
          title={`Send for ${ruleFor.name}`}
          description={tags.length === 0 ? "There are no tags yet. Tag a meeting and it will be offered here." : "A tag sends its outcome here on its own. Everything else waits until you share it."}
          options={rule.options}
          selected={[rule.selected]}
          onClose={() => setRuleFor(null)}
          onChange={([value]) => void choose(ruleFor, value ?? "")}
        />
      )}
      <DestinationForm
        open={adding}
        initialName=""
        onClose={() => setAdding(false)}
        onSaved={() => {
          setAdding(false);
          void reload();
        }}
      />
    </SettingsSection>
  );
}
