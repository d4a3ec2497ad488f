// The voices card: the voices speaker separation found, over all meetings or in one, with their
// naming. A name given once holds in every meeting the voice speaks in. The Language page shows
// the all-meetings form without the page frame.
import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import { describeError } from "../lib/errorText";
import { invoke as shellInvoke } from "../lib/ipc";
import { AdaptiveSheet } from "../shell/AdaptiveSheet";
import { Button } from "../shell/kit/Button";
import {
  ALL_MEETINGS_DESCRIPTION,
  meetingDescription,
  nameSuggestions,
  pairSuggestions,
  voiceRowDescription,
  type ListedVoice,
} from "./speakersLogic";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export const EMPTY_TEXT = "No voices yet. They appear here once a recording has been separated.";
export const PRINTS_NOTE = "Voice prints stay in the app's own store and are never part of an export unless you ask for them.";

interface Attendees {
  attendees?: { name?: string | null; email?: string | null }[];
}

function toVoices(answer: unknown): ListedVoice[] {
  if (!Array.isArray(answer)) return [];
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return answer
    .filter((v): v is Record<string, unknown> => !!v && typeof v === "object" && typeof (v as { id?: unknown }).id === "string")
    .map((v) => ({
      id: v.id as string,
      name: typeof v.name === "string" ? v.name : "",
      named: v.named === true,
      lines: num(v.lines),
      share: num(v.share),
      sessions: num(v.sessions),
    }));
}

export interface VoicesCardProps {
  meetingId?: string | null;
  invoke?: Invoke;
}

export function VoicesCard({ meetingId = null, invoke = shellInvoke }: VoicesCardProps) {
  const [voices, setVoices] = useState<ListedVoice[]>([]);
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [naming, setNaming] = useState<ListedVoice | null>(null);
  const [typed, setTyped] = useState("");

  const load = useCallback(async () => {
    let list: ListedVoice[];
    try {
      list = toVoices(meetingId ? await invoke("api_get_session_voices", { meetingId }) : await invoke("api_list_voices"));
    } catch (e) {
      toast.error(describeError(e));
      return;
    }
    setVoices(list);
    if (!meetingId) return;
    const answers = await Promise.allSettled(
      ["api_get_calendar_attendee_suggestions", "api_get_microsoft_calendar_attendee_suggestions"].map((cmd) => invoke<Attendees | null>(cmd, { meetingId })),
    );
    setSuggestions(nameSuggestions(answers.map((a) => (a.status === "fulfilled" && Array.isArray(a.value?.attendees) ? a.value!.attendees : null)), list));
  }, [meetingId, invoke]);

  useEffect(() => {
    void load();
  }, [load]);

  const name = async (voice: ListedVoice, text: string) => {
    try {
      await invoke("api_name_voice", { speakerId: voice.id, name: text });
    } catch (e) {
      toast.error(describeError(e));
      return;
    }
    setNaming(null);
    setTyped("");
    await load();
  };

  const paired = pairSuggestions(voices, suggestions);
  const oneMeeting = meetingId !== null;
  return (
    <section className="settings-section voices-card">
      <h2>Speakers</h2>
      <p className="settings-description">{oneMeeting ? meetingDescription(voices.length) : ALL_MEETINGS_DESCRIPTION}</p>
      <div className="settings-rows">
        {voices.length === 0 ? (
          <div className="settings-row">
            <p className="settings-row-description">{EMPTY_TEXT}</p>
          </div>
        ) : (
          voices.map((v, i) => {
            const suggestion = paired.get(v.id);
            return (
              <div key={v.id} className="settings-row" data-voice-id={v.id}>
                <div>
                  <p className={v.named ? "settings-row-title" : "settings-row-title is-secondary"}>{v.name}</p>
                  <p className="settings-row-description">{voiceRowDescription(v, i, oneMeeting)}</p>
                </div>
                {v.named ? (
                  <Button variant="outline" size="sm" onClick={() => void name(v, "")}>
                    Clear
                  </Button>
                ) : suggestion ? (
                  <Button variant="outline" size="sm" onClick={() => void name(v, suggestion)}>
                    {`Name ${suggestion}`}
                  </Button>
                ) : (
                  <Button
                    variant="outline"
                    size="sm"
                    onClick={() => {
                      setTyped("");
                      setNaming(v);
                    }}
                  >
                    Name…
                  </Button>
                )}
              </div>
            );
          })
        )}
      </div>
      <p className="settings-footnote">{PRINTS_NOTE}</p>
      <AdaptiveSheet title={naming ? `Name ${naming.name}` : "Name"} open={naming !== null} onClose={() => setNaming(null)} width={440}>
        {naming && (
          <div className="naming">
            <p className="sheet-description">The name applies in every meeting this voice is in.</p>
            <input
              autoFocus
              aria-label="Name"
              placeholder="Name"
              value={typed}
              onChange={(e) => setTyped(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && typed.trim()) void name(naming, typed);
              }}
            />
            <Button disabled={!typed.trim()} onClick={() => void name(naming, typed)}>
              Save
            </Button>
          </div>
        )}
      </AdaptiveSheet>
    </section>
  );
}
