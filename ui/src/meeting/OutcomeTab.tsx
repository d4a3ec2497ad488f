// The outcome tab: the date and title, the written outcome or the state of its writing, who spoke
// (or that the speakers were not separated), the one word the transcriber was least sure of, and
// the consent line.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { consentWordings } from "../consent/consentText";
import { failureDetail, WRITE_UP_OFF_TEXT } from "../home/processingText";
import { describeError } from "../lib/errorText";
import { listen } from "../lib/ipc";
import { sessionService } from "../sessions/sessionService";
import { AdaptiveSheet } from "../shell/AdaptiveSheet";
import { Button } from "../shell/kit/Button";
import {
  applyUncertainOption,
  cleanInviteNames,
  dateLine,
  declinedKey,
  hasContent,
  MY_VOICE,
  readDone,
  separationFailureText,
  sharePercent,
  speakerGuess,
  uncertainCandidate,
  uncertainWordPrompt,
  voiceBadge,
  writeDone,
  type Voice,
} from "./outcomeLogic";
import type { MeetingSession } from "./session";

interface OutcomeTabProps {
  session: MeetingSession;
  title: ReactNode;
  onWrite(): void;
  onChanged(): void;
}

export function OutcomeTab({ session, title, onWrite, onChanged }: OutcomeTabProps) {
  const outcome = session.outcome ?? null;
  const [done, setDone] = useState(() => readDone(session.id));
  useEffect(() => setDone(readDone(session.id)), [session.id]);
  const toggle = (i: number) => {
    const next = new Set(done);
    if (next.has(i)) next.delete(i);
    else next.add(i);
    setDone(next);
    writeDone(session.id, next);
  };
  const navigate = useNavigate();
  const detail = failureDetail(outcome?.error);
  const consent = session.extras?.consent;
  const written = hasContent(outcome);
  const pending = outcome?.status === "pending";
  // Asked of every meeting with nothing to show, whatever its job record says: the back end
  // answers "none" for a meeting that has none, and a failed or cancelled one is as empty.
  const writeUpOff = useWriteUpOff(!written && !pending);

  return (
    <section className="meeting-outcome">
      <p className="outcome-date">{dateLine(session.startedAt, session.duration)}</p>
      {title}
      {written ? (
        <>
          {outcome?.status === "failed" && <p className="outcome-warning">Writing it up again failed{detail}. This is the earlier write-up.</p>}
          {outcome?.summary && <p className="outcome-summary">{outcome.summary}</p>}
          <div className="outcome-columns">
            {(outcome?.decisions?.length ?? 0) > 0 && (
              <div>
                <h3>Decided</h3>
                <ul>
                  {outcome!.decisions!.map((d, i) => (
                    <li key={i}>{d.text}</li>
                  ))}
                </ul>
              </div>
            )}
            {(outcome?.actions?.length ?? 0) > 0 && (
              <div>
                <h3>To do</h3>
                <ul className="outcome-actions">
                  {outcome!.actions!.map((a, i) => (
                    <li key={i} className={done.has(i) ? "is-done" : undefined}>
                      <button type="button" role="checkbox" aria-checked={done.has(i)} aria-label={a.text} onClick={() => toggle(i)} className="action-check" />
                      <span>
                        {a.text}
                        {a.owner ? ` · ${a.owner}` : ""}
                      </span>
                    </li>
                  ))}
                </ul>
              </div>
            )}
          </div>
        </>
      ) : (
        <div className="outcome-empty">
          {pending ? (
            <p role="status">Writing it up…</p>
          ) : (
            <>
              <p>
                {outcome?.status === "failed"
                  ? `I could not write this up${detail}. The recording and the transcript are kept.`
                  : outcome?.status === "completed"
                    ? "The write-up is saved but I could not read it. Write it up again to retry."
                    : writeUpOff
                      ? WRITE_UP_OFF_TEXT
                      : "Nothing has been written for this meeting yet."}
              </p>
              <div className="outcome-write">
                {/* With no writer chosen the button would do nothing; the settings are where it starts. */}
                {writeUpOff === false && <Button onClick={onWrite}>Write it up</Button>}
                {(outcome?.status === "failed" || writeUpOff) && (
                  <Button variant="outline" onClick={() => navigate("/settings/models")}>
                    Open the model settings
                  </Button>
                )}
              </div>
            </>
          )}
        </div>
      )}
      <WhoSpoke session={session} onChanged={onChanged} />
      <SeparationNotice session={session} />
      <UncertainWord session={session} onChanged={onChanged} />
      {consent && <p className="outcome-consent">Consent: announced · {consentLabel(consent.region)}.</p>}
    </section>
  );
}

/** Whether the write-up is off (null until known), asked only while the meeting has nothing written. */
function useWriteUpOff(asked: boolean): boolean | null {
  const [off, setOff] = useState<boolean | null>(null);
  useEffect(() => {
    if (!asked) return setOff(null);
    let live = true;
    void sessionService.writeUpOff().then((v) => live && setOff(v));
    return () => {
      live = false;
    };
  }, [asked]);
  return off;
}

function consentLabel(region: string | undefined): string {
  if (!region) return "";
  return consentWordings(region).label || region;
}

const BADGE_COLOURS = ["pink", "#7A4BFF", "cyan"];

function toVoices(answer: unknown): Voice[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .filter((v): v is Record<string, unknown> => !!v && typeof v === "object" && typeof (v as { id?: unknown }).id === "string")
    .map((v) => ({ id: v.id as string, name: typeof v.name === "string" ? v.name : "", named: v.named === true, share: typeof v.share === "number" ? v.share : 0 }));
}

/**
 * Speakers that were not separated: the failure's own text when it came while the page is open
 * ("diarization-error"), else, for a meeting whose separation failed earlier, that alone.
 */
function SeparationNotice({ session }: { session: MeetingSession }) {
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setError(null);
    let stop: (() => void) | null = null;
    let live = true;
    listen<{ meeting_id?: string; error?: string }>("diarization-error", ({ payload }) => {
      if (live && payload?.meeting_id === session.id) setError(typeof payload.error === "string" ? payload.error : "");
    }).then((un) => (live ? (stop = un) : un()));
    return () => {
      live = false;
      stop?.();
    };
  }, [session.id]);
  // A separation that ran again since then speaks for itself.
  const status = session.diarizationStatus;
  useEffect(() => {
    if (status === "running" || status === "completed") setError(null);
  }, [status]);
  if (error === null && status !== "failed") return null;
  return (
    <p className="outcome-warning separation-failed" role="status">
      {separationFailureText(error)}
    </p>
  );
}

function WhoSpoke({ session, onChanged }: { session: MeetingSession; onChanged(): void }) {
  const [voices, setVoices] = useState<Voice[]>([]);
  const [guessed, setGuessed] = useState<string[] | null>(null);
  const [naming, setNaming] = useState<Voice | null>(null);
  const [declined, setDeclined] = useState<string | null>(() => localStorage.getItem(declinedKey(session.id)));
  const [answering, setAnswering] = useState(false);

  const readVoices = useCallback(() => {
    sessionService
      .getVoices(session.id)
      .then((v) => setVoices(toVoices(v)))
      .catch(() => setVoices([]));
  }, [session.id]);
  // Read again after every reload of the session, which hands a new object.
  useEffect(readVoices, [readVoices, session]);

  const attendees = session.calendarEvent?.attendees;
  const hasAttendees = Array.isArray(attendees) && attendees.length > 0;
  useEffect(() => {
    if (hasAttendees) return;
    let live = true;
    sessionService
      .attendeeGuesses(session.id)
      .then((g) => live && setGuessed(g))
      .catch(() => live && setGuessed([]));
    return () => {
      live = false;
    };
  }, [session.id, hasAttendees]);
  const inviteNames = cleanInviteNames(hasAttendees ? attendees! : (guessed ?? []));

  const save = async (voice: Voice, name: string) => {
    try {
      await sessionService.nameVoice(voice.id, name.trim());
    } catch (e) {
      setNaming(null);
      toast.error("The name could not be saved", { description: describeError(e) });
      return;
    }
    setNaming(null);
    readVoices();
    onChanged();
  };

  if (voices.length === 0) return null;
  const guess = speakerGuess(voices, inviteNames, declined);
  return (
    <div className="who-spoke">
      <h3>Who spoke</h3>
      <div className="chips">
        {voices.map((v, i) => {
          const percent = sharePercent(v.share);
          const badge = (
            <span className="voice-badge" style={{ background: BADGE_COLOURS[i % 3] }} aria-hidden="true">
              {voiceBadge(v)}
            </span>
          );
          if (v.id === MY_VOICE)
            return (
              <span key={v.id} className="chip">
                {badge} {v.name} {percent}%
              </span>
            );
          return (
            <button key={v.id} type="button" className="chip" aria-label={`${v.name}, ${percent}% of the talk. Rename`} onClick={() => setNaming(v)}>
              {badge} {v.name} {percent}%
            </button>
          );
        })}
      </div>
      {guess && (
        <div className="speaker-guess">
          <p>Is this {guess.name}?</p>
          <p className="sheet-description">
            I heard two voices, and {guess.name} is the only other person on the invite. I cannot tell from the voice, so I am asking.
          </p>
          <Button
            disabled={answering}
            onClick={async () => {
              setAnswering(true);
              await save(guess.voice, guess.name);
              setAnswering(false);
            }}
          >
            Yes
          </Button>
          <Button
            variant="outline"
            disabled={answering}
            onClick={() => {
              localStorage.setItem(declinedKey(session.id), guess.name);
              setDeclined(guess.name);
            }}
          >
            No
          </Button>
        </div>
      )}
      <AdaptiveSheet title="Who is this?" open={naming !== null} onClose={() => setNaming(null)} width={440}>
        {naming && <NamingForm key={naming.id} voice={naming} voices={voices} inviteNames={inviteNames} onSave={(n) => save(naming, n)} onCancel={() => setNaming(null)} />}
      </AdaptiveSheet>
    </div>
  );
}

function NamingForm({ voice, voices, inviteNames, onSave, onCancel }: { voice: Voice; voices: Voice[]; inviteNames: string[]; onSave(name: string): Promise<void>; onCancel(): void }) {
  const [name, setName] = useState(voice.named ? voice.name : "");
  const [saving, setSaving] = useState(false);
  const carried = new Set(voices.filter((v) => v.named && v.id !== voice.id).map((v) => v.name.toLowerCase()));
  const chips = [...inviteNames.filter((n) => !carried.has(n.toLowerCase())), ...inviteNames.filter((n) => carried.has(n.toLowerCase()))].slice(0, 6);
  const run = async (value: string) => {
    setSaving(true);
    await onSave(value);
    setSaving(false);
  };
  return (
    <div className="naming">
      <p className="sheet-description">Name a voice once and it is named in every meeting it is in.</p>
      {chips.length > 0 && (
        <>
          <h3>From the invite</h3>
          <div className="chips">
            {chips.map((c) => (
              <button key={c} type="button" className="chip" onClick={() => void run(c)}>
                {c}
              </button>
            ))}
          </div>
        </>
      )}
      <input
        autoFocus
        aria-label="Name"
        placeholder="A name"
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && name.trim() && !saving) void run(name);
        }}
      />
      <div className="sheet-actions">
        {voice.named && (
          <Button variant="ghost" onClick={() => void run("")}>
            Clear the name
          </Button>
        )}
        <Button variant="outline" onClick={onCancel}>
          Cancel
        </Button>
        <Button disabled={!name.trim() || saving} onClick={() => void run(name)}>
          Save
        </Button>
      </div>
    </div>
  );
}

function UncertainWord({ session, onChanged }: { session: MeetingSession; onChanged(): void }) {
  const lines = session.lines ?? [];
  const candidate = uncertainCandidate(lines);
  const [suggestion, setSuggestion] = useState<{ lineId: string; heard: string | null; options: string[] } | null>(null);
  const [fixed, setFixed] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const candidateId = candidate?.id ?? null;

  useEffect(() => {
    setSuggestion(null);
    if (!candidateId) return;
    let live = true;
    sessionService
      .lineSuggestions(session.id, candidateId)
      .then((s) => live && setSuggestion({ lineId: candidateId, heard: s?.heard ?? null, options: Array.isArray(s?.options) ? s.options.filter((o) => typeof o === "string" && o.trim()) : [] }))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [session.id, candidateId]);

  if (fixed) return <p className="uncertain-fixed">Fixed. It is {fixed} everywhere now, and I will remember it.</p>;
  if (!candidate || !suggestion || suggestion.lineId !== candidate.id || suggestion.options.length === 0) return null;

  const choose = async (option: string) => {
    const changes = applyUncertainOption(lines, candidate, suggestion.heard, option);
    if (changes.length === 0) {
      toast.error("I could not find that word in the line any more");
      return;
    }
    setBusy(true);
    try {
      for (const c of changes) await sessionService.editLine(session.id, c.lineId, c.text, null, true);
    } catch (e) {
      toast.error("The correction could not be saved", { description: describeError(e) });
      setBusy(false);
      return;
    }
    setBusy(false);
    setFixed(option);
    onChanged();
  };

  return (
    <div className="uncertain-word">
      <p>{uncertainWordPrompt(candidate)}</p>
      <div className="chips">
        {suggestion.options.map((o) => (
          <Button key={o} variant="outline" size="sm" disabled={busy} onClick={() => void choose(o)}>
            {o}
          </Button>
        ))}
      </div>
    </div>
  );
}
