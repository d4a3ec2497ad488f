// The Privacy tab: how long recordings and transcripts stay (with a question before a change that
// deletes at once), holds, storage, usage data, voices, the links to the two privacy sub-pages and
// deleting everything. Each change is followed by a fresh read, so the tab always shows the stored
// state rather than what it asked for.
import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import { UsageDataSection } from "../../analytics/UsageDataSection";
import { describeError } from "../../lib/errorText";
import { invoke } from "../../lib/ipc";
import { deviceNoun } from "../../shell/device";
import { ActionRow, AlertConfirm, ConfirmDialog, Eyebrow, Footnote, RowButton, SegmentedControl, SettingsSection, ToggleRow, ValueRow } from "../kit";
import { dataFlowSentence, settingsFlags, type ProcessingRecord } from "../settingsModel";
import { useSettingsNav } from "../settingsNav";
import { HoldPicker } from "./HoldPicker";
import "./privacy.css";
import {
  PERIODS,
  bannerText,
  dayMonth,
  forgetToast,
  holdCandidates,
  periodText,
  retentionHeading,
  scheduleFootnote,
  storageDescription,
  type RetentionImpact,
  type RetentionSettings,
  type RetentionView,
  type StorageView,
  type TimelineRow,
} from "./privacyText";
import { WipeDialog } from "./WipeDialog";

const logged = (what: string) => (e: unknown) => console.error(`[privacy] Failed to read ${what}:`, e);

export function PrivacyBanner({ storage, record, device }: { storage: StorageView; record: ProcessingRecord | null; device: string }) {
  const flow = record ? dataFlowSentence(record) : "";
  return (
    <div className="glass privacy-banner">
      <span className={`privacy-dot ${flow ? "is-pink" : "is-cyan"}`} aria-hidden="true" />
      <p>
        {bannerText(storage, device)}
        {record && ` ${flow || "Nothing leaves it unless you send it."}`}
      </p>
    </div>
  );
}

export function PrivacyTab() {
  const nav = useSettingsNav();
  const device = deviceNoun();
  const [retention, setRetention] = useState<RetentionView | null>(null);
  const [storage, setStorage] = useState<StorageView | null>(null);
  const [timeline, setTimeline] = useState<TimelineRow[]>([]);
  const [record, setRecord] = useState<ProcessingRecord | null>(null);
  const [remember, setRemember] = useState(true);
  const [pending, setPending] = useState<{ audio: string; impact: RetentionImpact } | null>(null);
  const [askFreeUp, setAskFreeUp] = useState(false);
  const [cleared, setCleared] = useState(false);
  const [picking, setPicking] = useState(false);
  const [wiping, setWiping] = useState(false);
  const [askForget, setAskForget] = useState(false);

  const readStorage = useCallback(() => invoke<StorageView>("api_get_storage").then(setStorage, logged("the storage view")), []);
  const readAll = useCallback(
    () =>
      Promise.all([
        invoke<RetentionView>("api_get_retention").then(setRetention, logged("the retention view")),
        readStorage(),
        invoke<TimelineRow[]>("api_get_timeline").then((t) => setTimeline(Array.isArray(t) ? t : []), logged("the timeline")),
      ]),
    [readStorage],
  );

  useEffect(() => {
    void readAll();
    invoke<ProcessingRecord>("api_get_processing_record").then((r) => setRecord(r && typeof r === "object" ? r : null), logged("the processing record"));
    invoke<boolean>("get_remember_voices").then(
      (on) => setRemember(on !== false),
      () => setRemember(true),
    );
  }, [readAll]);

  const apply = async (change: Partial<RetentionSettings>) => {
    try {
      setRetention(await invoke<RetentionView>("api_set_retention", change));
      await readStorage();
    } catch (e) {
      toast.error(describeError(e));
    }
  };

  const chooseAudio = async (audio: string) => {
    let impact: RetentionImpact;
    try {
      impact = await invoke<RetentionImpact>("api_preview_retention", { audio });
    } catch (e) {
      toast.error(describeError(e));
      return;
    }
    if (impact.sessions === 0 && impact.recordings === 0) await apply({ audio });
    else setPending({ audio, impact });
  };

  const freeUp = async () => {
    setAskFreeUp(false);
    try {
      await invoke("api_free_up_audio");
      setCleared(true);
    } catch (e) {
      toast.error(describeError(e));
    }
    await readAll();
  };

  const setHold = async (meetingId: string, held: boolean) => {
    try {
      await invoke("api_set_hold", { meetingId, held });
    } catch (e) {
      toast.error(describeError(e));
    }
    await readAll();
  };

  const changeRemember = async (enabled: boolean) => {
    setRemember(enabled);
    try {
      await invoke("set_remember_voices", { enabled });
    } catch (e) {
      setRemember(!enabled);
      toast.error("Could not change this setting", { description: describeError(e) });
    }
  };

  const forget = async () => {
    try {
      const answer = await invoke<{ voicePrintsDeleted?: number }>("forget_voice_prints");
      toast.success(forgetToast(Number(answer?.voicePrintsDeleted ?? 0)));
    } catch (e) {
      toast.error("Could not forget the voice prints", { description: describeError(e) });
    }
  };

  const holdable = retention ? holdCandidates(timeline, retention.holds) : [];
  return (
    <>
      {storage && <PrivacyBanner storage={storage} record={record} device={device} />}
      {retention && (
        <>
          <section className="settings-section">
            <Eyebrow text="Keep audio for" />
            <SegmentedControl label="Keep audio for" options={PERIODS} value={retention.settings.audio} onValueChange={(v) => void chooseAudio(v)} />
            {retention.settings.text === "keep" ? (
              <Footnote text="Transcripts and outcomes stay until you delete them." />
            ) : (
              <div className="settings-warning">
                <p>{`Transcripts are also set to be deleted after ${periodText(retention.settings.text)}.`}</p>
                <RowButton label="Keep transcripts" onClick={() => void apply({ text: "keep" })} />
              </div>
            )}
            <Footnote text={scheduleFootnote(retention)} />
          </section>
          <SettingsSection>
            {settingsFlags.privacyTools && (
              <>
                <ValueRow title="Someone asked to be removed" description="Take a person out of every meeting" onPress={() => nav.open("erase")} />
                <ValueRow title="Processing record" description="What was recorded, when, who was told" onPress={() => nav.open("record")} />
              </>
            )}
            <button type="button" className="settings-wide-button is-pink" onClick={() => setWiping(true)}>
              Delete everything
            </button>
          </SettingsSection>
          <SettingsSection title="Recordings">
            <ToggleRow
              title="Delete audio after the outcome"
              description="Keeps the text, drops the recording."
              value={retention.settings.deleteAudioAfterOutcome}
              onCheckedChange={(v) => void apply({ deleteAudioAfterOutcome: v })}
            />
            {storage &&
              (storage.audioBytes > 0 || cleared ? (
                <ActionRow title="Storage" description={storageDescription(storage)} actionLabel={cleared ? "Audio cleared" : "Free up"} disabled={cleared} onAction={() => setAskFreeUp(true)} />
              ) : (
                <ValueRow title="Storage" description={storageDescription(storage)} />
              ))}
          </SettingsSection>
          <SettingsSection title="On hold · never auto-deleted" description="A hold survives the schedule, a wipe and a restore. Use it when a meeting is evidence.">
            {retention.holds.map((h) => (
              <ActionRow
                key={h.id}
                title={h.title}
                description={h.heldAt ? `Held since ${dayMonth(h.heldAt)}` : "Follows the schedule"}
                actionLabel={h.heldAt ? "Lift hold" : "Hold"}
                onAction={() => void setHold(h.id, !h.heldAt)}
              />
            ))}
            {holdable.length > 0 ? (
              <ActionRow title="Hold a meeting" description="Pick one that the schedule must never delete." actionLabel="Choose" onAction={() => setPicking(true)} />
            ) : (
              retention.holds.length === 0 && <ValueRow title="Nothing is on hold" />
            )}
          </SettingsSection>
        </>
      )}
      <UsageDataSection />
      <SettingsSection title="Voices">
        <ToggleRow
          title="Remember voices"
          description={
            remember
              ? `Name a voice once and Brisel recognises it in later meetings. The voice print stays on this ${device}.`
              : "New voices are not remembered. Each meeting names its speakers from scratch."
          }
          value={remember}
          onCheckedChange={(v) => void changeRemember(v)}
        />
        <ActionRow
          title="Forget all voice prints"
          description="Names and what was said stay. Brisel stops recognising anyone until you name them again."
          actionLabel="Forget"
          variant="destructive"
          onAction={() => setAskForget(true)}
        />
      </SettingsSection>

      <AlertConfirm
        open={pending !== null}
        heading={pending ? retentionHeading(pending.impact) : ""}
        body="This happens now and cannot be undone. Meetings on hold are skipped. Anything already sent stays where it went."
        onKeep={() => setPending(null)}
        onConfirm={() => {
          const audio = pending?.audio;
          setPending(null);
          if (audio) void apply({ audio });
        }}
      />
      <AlertConfirm
        open={askFreeUp}
        heading="Delete every recording?"
        body="Transcripts, outcomes and notes stay. Meetings on hold keep their recording."
        onKeep={() => setAskFreeUp(false)}
        onConfirm={() => void freeUp()}
      />
      <ConfirmDialog
        open={askForget}
        onOpenChange={setAskForget}
        title="Forget all voice prints?"
        body="Brisel will no longer recognise anyone it has learned. Names on past meetings and every line stay as they are."
        confirmLabel="Forget"
        onConfirm={() => void forget()}
      />
      {retention && <HoldPicker open={picking} onOpenChange={setPicking} timeline={timeline} holds={retention.holds} onPick={(id) => void setHold(id, true)} />}
      <WipeDialog open={wiping} onOpenChange={setWiping} device={device} />
    </>
  );
}
