// What usage analytics collects, shown before the user switches sharing off. Dismissing it leaves
// sharing on; only the confirm button switches it off.
import * as Dialog from "@radix-ui/react-dialog";
import { BarChart3, X } from "lucide-react";

export interface AnalyticsTransparencyDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  onConfirmDisable(): void;
  appVersion: string;
}

const COLLECTED: { title: string; lines: string[]; note: string }[] = [
  {
    title: "1. Model Preferences",
    lines: [
      '• Transcription model (e.g., "Whisper large-v3", "Parakeet")',
      '• Summary model (e.g., "Llama 3.2", "Claude Sonnet")',
      '• Model provider (e.g., "Local", "Ollama", "OpenRouter")',
    ],
    note: "Helps us understand which models users prefer",
  },
  {
    title: "2. Anonymous Meeting Metrics",
    lines: [
      '• Recording duration (e.g., "125 seconds")',
      '• Pause duration (e.g., "5 seconds")',
      "• Number of transcript segments",
      "• Number of audio chunks processed",
    ],
    note: "Helps us optimize performance and understand usage patterns",
  },
  {
    title: "3. Device Types (Not Names)",
    lines: ['• Microphone type: "Bluetooth" or "Wired" or "Unknown"', '• System audio type: "Bluetooth" or "Wired" or "Unknown"'],
    note: "Helps us improve compatibility, NOT the actual device names",
  },
  {
    title: "4. App Usage Patterns",
    lines: ["• App started/stopped events", "• Session duration", '• Feature usage (e.g., "settings changed")', "• Error occurrences (helps us fix bugs)"],
    note: "Helps us improve user experience",
  },
  {
    title: "5. Platform Information",
    lines: ['• Operating system (e.g., "macOS", "Windows")', "• App version (automatically included in all events)", '• Architecture (e.g., "x86_64", "aarch64")'],
    note: "Helps us prioritize platform support",
  },
];

const NOT_COLLECTED = [
  "• ❌ Meeting names or titles",
  "• ❌ File names, file paths, or meeting folders",
  "• ❌ Meeting transcripts or content",
  "• ❌ Audio recordings",
  "• ❌ Device names (only types: Bluetooth/Wired)",
  "• ❌ Personal information",
  "• ❌ Any identifiable data",
];

function exampleEvent(appVersion: string): string {
  return JSON.stringify(
    {
      event: "meeting_ended",
      app_version: appVersion,
      transcription_provider: "parakeet",
      transcription_model: "parakeet-tdt-0.6b-v3-int8",
      summary_provider: "ollama",
      summary_model: "llama3.2:latest",
      total_duration_seconds: "125.5",
      microphone_device_type: "Wired",
      system_audio_device_type: "Bluetooth",
      chunks_processed: "150",
      had_fatal_error: "false",
    },
    null,
    2,
  );
}

export function AnalyticsTransparencyDialog({ open, onOpenChange, onConfirmDisable, appVersion }: AnalyticsTransparencyDialogProps) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="sheet-overlay" />
        <Dialog.Content className="sheet-content transparency-dialog" style={{ maxWidth: 672, maxHeight: "90vh", display: "flex", flexDirection: "column" }}>
          <Dialog.Title>
            <BarChart3 size={18} /> What Analytics Collects
          </Dialog.Title>
          <Dialog.Description className="sr-only">The usage data collected when analytics is enabled.</Dialog.Description>
          <Dialog.Close className="sheet-close" aria-label="Close">
            <X size={16} />
          </Dialog.Close>
          <div className="sheet-body" style={{ overflowY: "auto" }}>
            <section className="accent-box">
              <h3>Your Privacy is Protected</h3>
              <p>
                Analytics is off by default. If you enable it, we collect <strong>usage data only</strong>, identified by a random ID
                generated on your device (never your name, email or account). No meeting content, names, file paths, or personal
                information is ever collected.
              </p>
            </section>
            <h3>Data We Collect When Enabled:</h3>
            {COLLECTED.map((box) => (
              <section key={box.title} className="info-box">
                <h4>{box.title}</h4>
                {box.lines.map((line) => (
                  <p key={line}>{line}</p>
                ))}
                <p>
                  <em>{box.note}</em>
                </p>
              </section>
            ))}
            <section className="warning-box">
              <h4>What We DON'T Collect:</h4>
              {NOT_COLLECTED.map((line) => (
                <p key={line}>{line}</p>
              ))}
            </section>
            <section className="info-box">
              <h4>Example Event:</h4>
              <pre>{exampleEvent(appVersion)}</pre>
            </section>
          </div>
          <footer className="sheet-footer">
            <button type="button" className="outline" onClick={() => onOpenChange(false)}>
              Keep Analytics Enabled
            </button>
            <button type="button" className="destructive" onClick={onConfirmDisable}>
              Confirm: Disable Analytics
            </button>
          </footer>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
