// The "Mac" tab: the local HTTP API, then under "Advanced" what the application keeps out of the
// way: the models, the audio devices, dictation, the recordings folder and the raw send machinery.
import { Eyebrow, Footnote } from "../kit";
import { LocalApiSections } from "./LocalApiSections";
import { ModelsSections } from "./ModelsSections";

export function MacTab() {
  return (
    <>
      <LocalApiSections />
      <Eyebrow text="Advanced" />
      <hr className="settings-rule" />
      <Footnote text="What Brisel keeps out of the way: the models, the audio devices, dictation and the raw webhooks." />
      {/* The models sections: the Models card and the summary model settings live in ModelsSections. */}
      <ModelsSections />
      {/* The audio and dictation sections, the recordings folder, the send rules and the webhooks follow here. */}
    </>
  );
}
