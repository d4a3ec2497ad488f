// The Models card: the transcriber and the writer each move between a Standard tier that fits this
// machine, a Large tier and, where available, a Danish tier. A tier that is not downloaded yet is
// downloaded first; the model in use keeps working until the new one is ready.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { useConfig } from "../../config/ConfigProvider";
import { errorText } from "../../lib/errorText";
import { invoke } from "../../lib/ipc";
import { Footnote, RowButton, SegmentedControl, SettingsSection } from "../kit";
import {
  TIER_LABELS,
  builtinRowStatus,
  cardStatus,
  currentTier,
  danishStatus,
  speechRowStatus,
  startFailureText,
  statusKey,
  tierSizeText,
  tierStateText,
  transcriberTiers,
  writerTiers,
  type CardStatus,
  type ModelTier,
  type TierKey,
  type TierSet,
} from "./modelTiers";


export type Role = "transcriber" | "writer";
type Setting = { provider: string; model: string };
type Statuses = Record<string, CardStatus>;

/** Toasts of the card share one id, so a newer one replaces the older. */
export const MODELS_CARD_TOAST = "models-card";
export const REFRESH_EVERY_MS = 1000;

const quiet = <T,>(cmd: string, args?: Record<string, unknown>) => invoke<T>(cmd, args).then((v) => v, () => undefined);

/** Every model status the card needs, keyed "{provider}:{model}"; a list that fails is left out. */
async function readStatuses(): Promise<Statuses> {
  const [whisper, parakeet, builtin, tolmar, tolmarProgress] = await Promise.all([
    quiet<{ name: string; status: unknown }[]>("whisper_get_available_models"),
    quiet<{ name: string; status: unknown }[]>("parakeet_get_available_models"),
    quiet<{ name: string; status: unknown }[]>("builtin_ai_list_models"),
    quiet<{ installed?: boolean }>("tolmar_status"),
    quiet<{ downloading?: boolean; progress?: number }>("tolmar_download_progress"),
  ]);
  const out: Statuses = {};
  const add = (provider: string, list: unknown, read: (s: unknown) => ReturnType<typeof speechRowStatus>) => {
    if (!Array.isArray(list)) return;
    for (const m of list) if (typeof m?.name === "string") out[`${provider}:${m.name}`] = cardStatus(read(m.status));
  };
  add("localWhisper", whisper, speechRowStatus);
  add("parakeet", parakeet, speechRowStatus);
  add("builtin-ai", builtin, builtinRowStatus);
  if (tolmar !== undefined || tolmarProgress !== undefined) {
    out["tolmar:tolmar-v5-tiny"] = danishStatus(!!tolmar?.installed, tolmarProgress ?? null);
  }
  return out;
}

function startDownload(tier: ModelTier): Promise<unknown> {
  switch (tier.provider) {
    case "tolmar":
      return invoke("tolmar_download_start");
    case "builtin-ai":
      return invoke("builtin_ai_download_model", { modelName: tier.model });
    case "parakeet":
      return invoke("parakeet_download_model", { modelName: tier.model });
    default:
      return invoke("whisper_download_model", { modelName: tier.model });
  }
}

function cancelDownload(tier: ModelTier): Promise<unknown> {
  switch (tier.provider) {
    case "tolmar":
      return invoke("tolmar_download_cancel");
    case "builtin-ai":
      return invoke("builtin_ai_cancel_download", { modelName: tier.model });
    case "parakeet":
      return invoke("parakeet_cancel_download", { modelName: tier.model });
    default:
      return invoke("whisper_cancel_download", { modelName: tier.model });
  }
}

const ORDER: TierKey[] = ["standard", "large", "danish"];

export interface TierPickerProps {
  title: string;
  tiers: TierSet;
  current: TierKey | null;
  switching: TierKey | null;
  statuses: Statuses;
  note?: string;
  onChoose(key: TierKey): void;
  onCancel(): void;
}

export function TierPicker({ title, tiers, current, switching, statuses, note, onChoose, onCancel }: TierPickerProps) {
  const keys = ORDER.filter((k) => tiers[k]);
  const downloading = keys.some((k) => statuses[statusKey(tiers[k]!)]?.kind === "downloading");
  return (
    <div className="tier-picker" data-role={title}>
      <p className="settings-row-title">{title}</p>
      <SegmentedControl
        label={title}
        options={keys.map((k) => ({ value: k, label: TIER_LABELS[k] }))}
        value={switching ?? current ?? undefined}
        onValueChange={(v) => onChoose(v as TierKey)}
        disabled={switching !== null}
      />
      {switching && <p className="settings-row-description">Switching to {TIER_LABELS[switching]}…</p>}
      <ul className="tier-lines">
        {keys.map((k) => {
          const t = tiers[k]!;
          const status = statuses[statusKey(t)] ?? { kind: "missing" };
          return (
            <li key={k} className="settings-row-description" data-tier={k}>
              {TIER_LABELS[k]} {t.name} · {tierSizeText(t.sizeMb)}
              {tierStateText(status, k === current)}
            </li>
          );
        })}
      </ul>
      {note && <p className="settings-row-description">{note}</p>}
      {downloading && <RowButton label="Cancel the download" onClick={onCancel} />}
    </div>
  );
}

export function ModelsCard() {
  const { transcriptModelConfig, setTranscriptModelConfig, transcriptConfigError } = useConfig();
  const [tiers, setTiers] = useState<Record<Role, TierSet> | null>(null);
  const [writerSetting, setWriterSetting] = useState<Setting | null>(null);
  const [statuses, setStatuses] = useState<Statuses>({});
  const [pending, setPending] = useState<Partial<Record<Role, TierKey>>>({});
  const [switching, setSwitching] = useState<Partial<Record<Role, TierKey>>>({});
  const pendingRef = useRef(pending);
  pendingRef.current = pending;
  const tiersRef = useRef(tiers);
  tiersRef.current = tiers;
  const live = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const setPendingOf = (role: Role, key: TierKey | undefined) => {
    const next = { ...pendingRef.current };
    if (key) next[role] = key;
    else delete next[role];
    pendingRef.current = next;
    setPending(next);
  };

  const switchTo = useCallback(
    async (role: Role, tier: ModelTier) => {
      try {
        if (role === "transcriber") {
          await invoke("api_save_transcript_config", { provider: tier.provider, model: tier.model, apiKey: null });
          setTranscriptModelConfig({ provider: tier.provider, model: tier.model, apiKey: null });
        } else {
          const stored = await invoke<{ whisperModel?: string | null } | null>("api_get_model_config").catch(() => null);
          const record = { provider: "builtin-ai", model: tier.model, whisperModel: stored?.whisperModel || "large-v3", apiKey: null, ollamaEndpoint: null };
          await invoke("api_save_model_config", record);
          await invoke("plugin:event|emit", { event: "model-config-updated", payload: record }).catch((e) => console.error("[ModelsCard] emit failed:", e));
          if (live.current) setWriterSetting({ provider: "builtin-ai", model: tier.model });
        }
        return true;
      } catch (e) {
        toast.error("The model could not be switched", { id: MODELS_CARD_TOAST, description: errorText(e) || String(e) });
        return false;
      }
    },
    [setTranscriptModelConfig],
  );

  const refresh = useCallback(async () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const next = await readStatuses();
    if (!live.current) return;
    setStatuses(next);
    const all = tiersRef.current;
    for (const role of ["transcriber", "writer"] as Role[]) {
      const key = pendingRef.current[role];
      const tier = key && all?.[role][key];
      if (!tier) continue;
      const status = next[statusKey(tier)];
      if (status?.kind === "ready") {
        setPendingOf(role, undefined);
        if (await switchTo(role, tier)) toast.success(`${tier.name} is ready and in use`, { id: MODELS_CARD_TOAST, duration: 3000 });
      } else if (status?.kind === "error") {
        setPendingOf(role, undefined);
        toast.error(`${tier.name} could not be downloaded`, { id: MODELS_CARD_TOAST, description: "The earlier model is still in use." });
      }
    }
    if (!live.current) return;
    const busy = Object.values(next).some((s) => s.kind === "downloading") || Object.keys(pendingRef.current).length > 0;
    // Refreshes may overlap (a choice's own and the repeating one): one timer only.
    if (timer.current) clearTimeout(timer.current);
    timer.current = busy ? setTimeout(() => void refresh(), REFRESH_EVERY_MS) : null;
  }, [switchTo]);

  useEffect(() => {
    live.current = true;
    void (async () => {
      const [recommended, writer, config] = await Promise.all([
        quiet<{ provider?: string; model?: string }>("api_get_recommended_transcript_engine"),
        quiet<string>("builtin_ai_get_recommended_model"),
        quiet<{ provider?: string; model?: string } | null>("api_get_model_config"),
      ]);
      const [tolmar, cloud] = await Promise.all([quiet<{ installed?: boolean }>("tolmar_status"), quiet<{ signedIn?: boolean }>("api_cloud_status")]);
      if (!live.current) return;
      if (recommended?.provider && recommended.model && typeof writer === "string" && writer) {
        const danish = !!tolmar?.installed || !!cloud?.signedIn;
        const next = { transcriber: transcriberTiers({ provider: recommended.provider, model: recommended.model }, danish), writer: writerTiers(writer) };
        tiersRef.current = next;
        setTiers(next);
      }
      if (config?.provider && config.model) setWriterSetting({ provider: config.provider, model: config.model });
      await invoke("whisper_init").catch(() => undefined);
      if (live.current) await refresh();
    })();
    return () => {
      live.current = false;
      if (timer.current) clearTimeout(timer.current);
      toast.dismiss(MODELS_CARD_TOAST);
    };
  }, [refresh]);

  const choose = async (role: Role, key: TierKey) => {
    const tier = tiers?.[role][key];
    if (!tier) return;
    if (statuses[statusKey(tier)]?.kind === "ready") {
      setPendingOf(role, undefined);
      setSwitching((s) => ({ ...s, [role]: key }));
      await switchTo(role, tier);
      if (live.current) setSwitching((s) => ({ ...s, [role]: undefined }));
      return;
    }
    setPendingOf(role, key);
    setStatuses((s) => ({ ...s, [statusKey(tier)]: { kind: "downloading", progress: 0 } }));
    // A download command answers only when the download ends: its progress is followed by the
    // refresh, and only its failure to start matters here.
    startDownload(tier).catch((e) => {
      const text = errorText(e) || String(e);
      // A cancelled download ends its command this way; the cancel has said what there is to say.
      if (text.startsWith("CANCELLED:")) return;
      // A later choice may have replaced this target meanwhile: then its failure is old news.
      if (pendingRef.current[role] === key) {
        setPendingOf(role, undefined);
        toast.error(`${tier.name} could not be downloaded`, { id: MODELS_CARD_TOAST, description: startFailureText(e) });
      }
      if (live.current) void refresh();
    });
    if (live.current) await refresh();
  };

  const cancel = async (role: Role) => {
    const set = tiers?.[role];
    if (!set) return;
    const key = pendingRef.current[role] ?? ORDER.find((k) => set[k] && statuses[statusKey(set[k]!)]?.kind === "downloading");
    setPendingOf(role, undefined);
    const tier = key && set[key];
    if (tier) {
      try {
        await cancelDownload(tier);
      } catch (e) {
        toast.error("Could not cancel", { id: MODELS_CARD_TOAST, description: errorText(e) || String(e) });
      }
    }
    if (live.current) await refresh();
  };

  if (!tiers) return null;
  // Until the stored choice is read, no tier is said to be the one in use.
  const transcriberCurrent = !transcriptConfigError ? currentTier(tiers.transcriber, transcriptModelConfig) : null;
  const writerCurrent = currentTier(tiers.writer, writerSetting);
  return (
    <SettingsSection title="Models" description="Standard fits this device. Large reads harder audio better, and is a bigger download.">
      {!!transcriptConfigError && (
        <p className="settings-row-description settings-warning" role="alert">
          The transcription settings could not be read: {transcriptConfigError}
        </p>
      )}
      <TierPicker
        title="Transcriber"
        tiers={tiers.transcriber}
        current={transcriberCurrent}
        switching={switching.transcriber ?? null}
        statuses={statuses}
        onChoose={(k) => void choose("transcriber", k)}
        onCancel={() => void cancel("transcriber")}
      />
      <hr className="settings-rule" />
      <TierPicker
        title="Writer"
        tiers={tiers.writer}
        current={writerCurrent}
        switching={switching.writer ?? null}
        statuses={statuses}
        note={writerCurrent === "large" ? "Needs about 6 GB of free memory. If Brisel closes while writing, go back to Standard." : undefined}
        onChoose={(k) => void choose("writer", k)}
        onCancel={() => void cancel("writer")}
      />
      <Footnote text="Choosing Large downloads it first. The model in use keeps working until the new one is ready." />
    </SettingsSection>
  );
}
