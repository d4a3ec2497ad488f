// "Speech models": every Whisper and Parakeet model, with download, use, cancel and remove. The
// list holds the ones not downloaded too, so it is not named for the downloaded ones.
// Shown under the Models card and in the speech-model dialog of the home page.
import { useEffect, useState } from "react";
import { useConfig } from "../../config/ConfigProvider";
import { invoke } from "../../lib/ipc";
import { deviceNoun } from "../../shell/device";
import { SettingsRow, SettingsSection } from "../kit";
import { ModelRow } from "./ModelRow";
import { orderParakeet, orderWhisper, parakeetDetail, parakeetFriendly, parakeetTitle, whisperDetail, whisperTitle, type RowAction } from "./modelRows";
import { tierSizeText } from "./modelTiers";
import { useSpeechModelList, type SpeechListKind, type SpeechModel, type SpeechModelList } from "./useSpeechModelList";
import "../settings.css";
import "./models.css";

export const WHISPER_LIST: SpeechListKind = {
  provider: "localWhisper",
  commands: { init: "whisper_init", list: "whisper_get_available_models", download: "whisper_download_model", cancel: "whisper_cancel_download", remove: "whisper_delete_corrupted_model" },
  events: { progress: "model-download-progress", complete: "model-download-complete", error: "model-download-error" },
  toastName: whisperTitle,
  eventsFirst: false,
};

export const PARAKEET_LIST: SpeechListKind = {
  provider: "parakeet",
  commands: {
    init: "parakeet_init",
    list: "parakeet_get_available_models",
    download: "parakeet_download_model",
    cancel: "parakeet_cancel_download",
    remove: "parakeet_delete_corrupted_model",
  },
  events: { progress: "parakeet-model-download-progress", complete: "parakeet-model-download-complete", error: "parakeet-model-download-error" },
  toastName: parakeetFriendly,
  eventsFirst: true,
};

function act(list: SpeechModelList, name: string, action: RowAction) {
  switch (action) {
    case "Use":
      return list.use(name);
    case "Remove":
      return list.remove(name);
    case "Cancel":
      return list.cancel(name);
    default:
      return list.download(name);
  }
}

function SpeechRows({
  list,
  provider,
  order,
  title,
  detail,
  recommended,
}: {
  list: SpeechModelList;
  provider: string;
  order(models: readonly SpeechModel[]): SpeechModel[];
  title(name: string): string;
  detail(m: SpeechModel): string;
  recommended: { provider?: string; model?: string } | null;
}) {
  const { transcriptModelConfig, transcriptConfigError } = useConfig();
  // Until the stored choice is read, no model is said to be the one in use.
  const inUse = (name: string) => !transcriptConfigError && transcriptModelConfig.provider === provider && transcriptModelConfig.model === name;
  if (list.loadError) {
    return <SettingsRow title="Failed to load models" description={<span className="settings-warning">{list.loadError}</span>} />;
  }
  if (!list.models) return null;
  return (
    <>
      {order(list.models).map((m) => (
        <ModelRow
          key={m.name}
          title={title(m.name)}
          status={list.statusOf(m.name)}
          cancelling={list.cancelling.has(m.name)}
          inUse={inUse(m.name)}
          recommended={recommended?.provider === provider && recommended.model === m.name}
          sizeLabel={m.size_mb ? tierSizeText(m.size_mb) : undefined}
          detail={detail(m)}
          onAction={(a) => act(list, m.name, a)}
        />
      ))}
    </>
  );
}

export function DownloadedModelsSection({ onModelChosen }: { onModelChosen?(): void } = {}) {
  const whisper = useSpeechModelList(WHISPER_LIST, onModelChosen);
  const parakeet = useSpeechModelList(PARAKEET_LIST, onModelChosen);
  const [recommended, setRecommended] = useState<{ provider?: string; model?: string } | null>(null);
  useEffect(() => {
    let live = true;
    invoke<{ provider?: string; model?: string }>("api_get_recommended_transcript_engine").then(
      (r) => live && setRecommended(r ?? null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <SettingsSection title="Speech models" description={`Downloaded ones are kept on this ${deviceNoun()}; remove those you do not use. The others download when you choose them.`}>
      <SpeechRows
        list={whisper}
        provider="localWhisper"
        order={orderWhisper}
        title={whisperTitle}
        detail={(m) => whisperDetail({ name: m.name, speed: m.speed ?? "", accuracy: m.accuracy ?? "" })}
        recommended={recommended}
      />
      <SpeechRows list={parakeet} provider="parakeet" order={orderParakeet} title={parakeetTitle} detail={parakeetDetail} recommended={recommended} />
    </SettingsSection>
  );
}
