// The "Computer" tab: the local HTTP API, then under "Advanced" what the application keeps out of the
// way: the models, the audio devices, dictation, the recordings folder and the raw send machinery.
import { AudioSections } from "../audio/AudioSections";
import { DictationSections } from "../dictation/DictationSections";
import { Eyebrow, Footnote, SettingsSection } from "../kit";
import { LocalApiSections } from "./LocalApiSections";
import { ModelsSections } from "./ModelsSections";
import { RecordingsFolderRow } from "./RecordingsFolderRow";
import { SendRulesCard } from "./SendRulesCard";
import { WebhooksCard } from "./WebhooksCard";

export function ComputerTab() {
  return (
    <>
      <LocalApiSections />
      <Eyebrow text="Advanced" />
      <hr className="settings-rule" />
      <Footnote text="What Brisel keeps out of the way: the models, the audio devices, dictation and the raw webhooks." />
      {/* The models sections: the Models card and the summary model settings live in ModelsSections. */}
      <ModelsSections />
      <AudioSections />
      <DictationSections />
      <SettingsSection title="Storage">
        <RecordingsFolderRow />
      </SettingsSection>
      <SendRulesCard />
      <WebhooksCard />
    </>
  );
}
