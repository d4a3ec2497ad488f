import * as Dialog from "@radix-ui/react-dialog";
import { TranscriptionLanguageSection } from "./TranscriptionLanguageSection";
import { DownloadedModelsSection } from "../settings/models/DownloadedModelsSection";

export interface ModelSetupDialogProps {
  open: boolean;
  /** Non-empty: speech recognition must be set up before recording (the dialog's setup form). */
  setupMessage: string;
  onClose(): void;
}

/** Where a user picks the transcription language and a speech model. */
export function ModelSetupDialog({ open, setupMessage, onClose }: ModelSetupDialogProps) {
  const setup = setupMessage !== "";
  return (
    <Dialog.Root open={open} onOpenChange={(o) => !o && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="sheet-overlay" />
        <Dialog.Content className="sheet-content model-dialog">
          <Dialog.Title>{setup ? "Speech Recognition Setup Required" : "Transcription Model Settings"}</Dialog.Title>
          {setup ? <Dialog.Description className="setup-message">{setupMessage}</Dialog.Description> : <Dialog.Description className="sr-only">Transcription language and speech models</Dialog.Description>}
          <div className="sheet-body">
            <TranscriptionLanguageSection />
            <DownloadedModelsSection onModelChosen={onClose} />
          </div>
          <footer className="sheet-footer">
            <Dialog.Close asChild>
              <button type="button">{setup ? "Cancel" : "Done"}</button>
            </Dialog.Close>
          </footer>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
