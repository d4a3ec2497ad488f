// Choosing a meeting to put on hold: every meeting not already listed, newest first. Tapping one
// closes the dialog and holds it.
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { format } from "date-fns";
import { holdCandidates, parseDay, type HoldEntry, type TimelineRow } from "./privacyText";

export interface HoldPickerProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  timeline: readonly TimelineRow[];
  holds: readonly HoldEntry[];
  onPick(meetingId: string): void;
}

export function HoldPicker({ open, onOpenChange, timeline, holds, onPick }: HoldPickerProps) {
  const meetings = holdCandidates(timeline, holds);
  return (
    <AlertDialog.Root open={open} onOpenChange={onOpenChange}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="sheet-scrim" />
        <AlertDialog.Content className="sheet glass settings-alert" style={{ maxWidth: 400 }}>
          <AlertDialog.Title className="settings-sheet-title">Hold a meeting</AlertDialog.Title>
          <AlertDialog.Description className="sheet-description">The schedule will never delete a meeting on hold.</AlertDialog.Description>
          <div className="picker-options" role="list">
            {meetings.map((m) => {
              const day = parseDay(m.startedAt);
              return (
                <button
                  key={m.id}
                  type="button"
                  role="listitem"
                  className="picker-option"
                  onClick={() => {
                    onOpenChange(false);
                    onPick(m.id);
                  }}
                >
                  <span className="picker-label">{m.title}</span>
                  {day && <span className="picker-note settings-mono">{format(day, "d MMMM yyyy").toUpperCase()}</span>}
                </button>
              );
            })}
          </div>
          <div className="settings-alert-buttons">
            <AlertDialog.Cancel className="kit-row-button is-outline">Cancel</AlertDialog.Cancel>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
