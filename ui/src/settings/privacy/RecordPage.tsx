// The Processing record page: the facts of a record of processing, read from the live
// configuration each time the page opens, and the audit trail of one chosen meeting. An answer
// for a meeting that is no longer chosen is dropped.
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { invoke } from "../../lib/ipc";
import { PickerSheet } from "../../shell/PickerSheet";
import { SettingsRow, SettingsSection, ValueRow } from "../kit";
import { parseDay, type TimelineRow } from "./privacyText";
import { auditEventTitle, eventTime, meetingNote, recordRows, type AuditEvent, type FullProcessingRecord } from "./recordText";
import "./privacy.css";

const newestFirst = (rows: TimelineRow[]) => [...rows].sort((a, b) => (parseDay(b.startedAt)?.getTime() ?? 0) - (parseDay(a.startedAt)?.getTime() ?? 0));

export function RecordPage() {
  const [record, setRecord] = useState<FullProcessingRecord | null>(null);
  const [meetings, setMeetings] = useState<TimelineRow[]>([]);
  const [chosen, setChosen] = useState<string | null>(null);
  const [trail, setTrail] = useState<AuditEvent[]>([]);
  const [picking, setPicking] = useState(false);
  const chosenRef = useRef<string | null>(null);

  useEffect(() => {
    invoke<FullProcessingRecord>("api_get_processing_record").then(
      (r) => setRecord(r && typeof r === "object" ? r : null),
      () => toast.error("Could not read the processing record."),
    );
    invoke<TimelineRow[]>("api_get_timeline").then(
      (rows) => {
        const sorted = newestFirst(Array.isArray(rows) ? rows : []);
        setMeetings(sorted);
        setChosen(sorted[0]?.id ?? null);
      },
      () => setMeetings([]),
    );
  }, []);

  useEffect(() => {
    chosenRef.current = chosen;
    setTrail([]);
    if (!chosen) return;
    invoke<AuditEvent[]>("api_get_audit_trail", { meetingId: chosen }).then(
      (events) => chosenRef.current === chosen && setTrail(Array.isArray(events) ? events : []),
      () => chosenRef.current === chosen && toast.error("Could not read the audit trail."),
    );
  }, [chosen]);

  const title = meetings.find((m) => m.id === chosen)?.title;
  const firstAt = trail[0]?.at;
  return (
    <>
      {record && (
        <SettingsSection title="Processing record" description="The facts a record of processing asks for, filled in for you as the controller.">
          {recordRows(record).map((row) => (
            <SettingsRow key={row.title} title={row.title} description={row.sentence} />
          ))}
        </SettingsSection>
      )}
      {meetings.length > 0 && (
        <SettingsSection title={title !== undefined ? `Audit trail · ${title}` : "Audit trail"}>
          <ValueRow title="Meeting" value={title} onPress={() => setPicking(true)} />
          {trail.map((event, i) => (
            <SettingsRow key={`${event.at}-${i}`} title={auditEventTitle(event)} control={<span className="settings-row-value">{eventTime(event.at, firstAt)}</span>} />
          ))}
        </SettingsSection>
      )}
      <PickerSheet
        title="Audit trail for"
        open={picking}
        onClose={() => setPicking(false)}
        options={meetings.map((m) => ({ value: m.id, label: m.title, note: meetingNote(m.startedAt) }))}
        selected={chosen ? [chosen] : []}
        onChange={(picked) => picked[0] && setChosen(picked[0])}
      />
    </>
  );
}
