// The transcript tab: the player, the lines with the gaps among them (a long transcript drawn only
// near the view), and the correction dialog.
import { KitSwitch } from "../settings/kit";
import { Pause, Play } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { toast } from "sonner";
import { describeError } from "../lib/errorText";
import { sessionService } from "../sessions/sessionService";
import { AdaptiveSheet } from "../shell/AdaptiveSheet";
import { Button } from "../shell/kit/Button";
import {
  clockText,
  correctionSteps,
  gapText,
  isQuiet,
  lowConfidenceText,
  needsChecking,
  replaceWholeWord,
  suggestionOptions,
  transcriptRows,
  type Line,
  type TranscriptRow,
} from "./meetingLogic";
import type { MeetingSession } from "./session";
import type { Player } from "./usePlayer";
import { WindowedRows } from "./WindowedRows";
import { WINDOW_FROM } from "../sessions/windowing";
import { useLinesClipboard } from "./transcriptSelection";

/** A row's key: its line's id, or a gap's time and reason. */
const rowKey = (row: TranscriptRow) => (row.kind === "gap" ? `gap-${row.gap.t}-${row.gap.reason}` : row.line.id);

/** A row as a copy writes it: "<time> <speaker>: <text>", each part only where there is one. */
export function rowCopyText(row: TranscriptRow): string {
  if (row.kind === "gap") return gapText(row.gap);
  const { line } = row;
  return [clockText(line.t), line.speakerName ? `${line.speakerName}:` : "", line.text].filter((part) => part !== "").join(" ");
}

export const HOLD_MS = 450;
const HOLD_SLOP_PX = 8;

export const QUIET_TEXT = "Most of this recording was hard to make out. Read it through, or try another transcriber in Settings.";

/** The footer's words: how a line is heard only where the recording plays. */
export const FOOTER_WITH_AUDIO = "Click a line to hear it. Edit fixes a word or the speaker.";
export const FOOTER_WITHOUT_AUDIO = "Edit fixes a word or the speaker.";
export const NO_RECORDING = "This meeting has no recording, so there is nothing to hear.";
export const RECORDING_MISSING = "The recording is missing: the meeting's folder holds no audio file.";
export const RECORDING_IN_PIECES = "The recording is still in pieces, so there is nothing to hear yet. Finish the audio joins them.";

/** A recording left in pieces in the meeting's folder, and how to join them. */
export interface AudioPieces {
  finishing: boolean;
  finish(): void;
}

interface TranscriptTabProps {
  session: MeetingSession;
  player: Player;
  focusedLine: string | null;
  onCorrect(line: Line): void;
  /** Set when the meeting's audio is still in pieces. */
  pieces?: AudioPieces | null;
}

export function TranscriptTab({ session, player, focusedLine, onCorrect, pieces = null }: TranscriptTabProps) {
  const lines = session.lines ?? [];
  const quiet = isQuiet(lines);
  const rows = useMemo(() => transcriptRows(lines, session.extras?.gaps ?? []), [lines, session.extras?.gaps]);
  const focusedRef = useRef<HTMLDivElement | null>(null);
  const linesRef = useRef<HTMLDivElement | null>(null);
  useLinesClipboard(linesRef, rows, rowKey, rowCopyText);
  useEffect(() => {
    focusedRef.current?.scrollIntoView?.({ block: "center" });
  }, [focusedLine, session.id]);

  const timed = lines.filter((l) => typeof l.t === "number");
  const playingLine = (() => {
    if (!player.started) return null;
    let current: string | null = null;
    for (let i = 0; i < timed.length; i++) {
      const next = timed[i + 1]?.t ?? Infinity;
      if (player.position >= (timed[i].t as number) && player.position < next) current = timed[i].id;
    }
    return current;
  })();

  const drawRow = (row: TranscriptRow) =>
    row.kind === "gap" ? (
      <div className="transcript-gap">{gapText(row.gap)}</div>
    ) : (
      <LineRow
        line={row.line}
        quiet={quiet}
        highlighted={row.line.id === focusedLine || row.line.id === playingLine}
        rowRef={row.line.id === focusedLine ? focusedRef : undefined}
        onPlay={() => typeof row.line.t === "number" && player.playFrom(row.line.t)}
        onCorrect={() => {
          player.pause();
          onCorrect(row.line);
        }}
      />
    );

  return (
    <section className="meeting-transcript">
      <h2>Transcript · {session.title}</h2>
      {quiet && <p role="status">{QUIET_TEXT}</p>}
      {player.available ? <PlayerBar player={player} /> : <NoRecording session={session} pieces={pieces} />}
      {rows.length === 0 ? (
        <p>Nothing was transcribed in this meeting.</p>
      ) : (
        <>
          <div className="transcript-lines" ref={linesRef}>
            {rows.length > WINDOW_FROM ? (
              <WindowedRows rows={rows} rowKey={rowKey} draw={drawRow} focusKey={focusedLine} />
            ) : (
              <div className="transcript-rows">
                {rows.map((row) => (
                  <div key={rowKey(row)} data-row-key={rowKey(row)}>
                    {drawRow(row)}
                  </div>
                ))}
              </div>
            )}
          </div>
          <p className="transcript-footer">{player.available && !player.problem ? FOOTER_WITH_AUDIO : FOOTER_WITHOUT_AUDIO}</p>
        </>
      )}
    </section>
  );
}

function PlayerBar({ player }: { player: Player }) {
  const percent = player.duration > 0 ? Math.min(100, (player.position / player.duration) * 100) : 0;
  return (
    <div className={player.problem ? "meeting-player has-problem" : "meeting-player"}>
      <button type="button" className="player-toggle" aria-label={player.playing ? "Pause" : "Play"} onClick={player.toggle}>
        {player.playing ? <Pause size={16} aria-hidden="true" /> : <Play size={16} aria-hidden="true" />}
      </button>
      {player.problem ? (
        <p className="player-problem" role="alert">
          {player.problem}
        </p>
      ) : (
        <div className="player-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(percent)}>
          <div style={{ width: `${percent}%` }} />
        </div>
      )}
      <span className="player-time" data-testid="player-position">
        {clockText(player.position) || "00:00"}
      </span>
      <span className="player-time">{clockText(player.duration) || "00:00"}</span>
    </div>
  );
}

/** In place of the player: why there is nothing to hear, and how to join a recording left in pieces. */
function NoRecording({ session, pieces }: { session: MeetingSession; pieces: AudioPieces | null }) {
  return (
    <div className="player-missing" role="status">
      <p>{pieces ? RECORDING_IN_PIECES : session.folderPath ? RECORDING_MISSING : NO_RECORDING}</p>
      {pieces && (
        <Button size="sm" disabled={pieces.finishing} onClick={pieces.finish}>
          {pieces.finishing ? "Finishing the audio…" : "Finish the audio"}
        </Button>
      )}
    </div>
  );
}

interface LineRowProps {
  line: Line;
  quiet: boolean;
  highlighted: boolean;
  rowRef?: React.Ref<HTMLDivElement>;
  onPlay(): void;
  onCorrect(): void;
}

function LineRow({ line, quiet, highlighted, rowRef, onPlay, onCorrect }: LineRowProps) {
  const checking = needsChecking(line) && !quiet;
  const mark = line.edited ? "edited" : checking ? "low confidence" : "";
  const hold = useRef<{ timer: ReturnType<typeof setTimeout>; x: number; y: number; fired: boolean } | null>(null);

  const endHold = () => {
    if (hold.current) clearTimeout(hold.current.timer);
  };
  const onPointerDown = (e: PointerEvent) => {
    endHold();
    const h = { x: e.clientX, y: e.clientY, fired: false, timer: setTimeout(() => {
      h.fired = true;
      onCorrect();
    }, HOLD_MS) };
    hold.current = h;
  };
  const onPointerMove = (e: PointerEvent) => {
    const h = hold.current;
    if (h && Math.hypot(e.clientX - h.x, e.clientY - h.y) > HOLD_SLOP_PX) {
      clearTimeout(h.timer);
      hold.current = null;
    }
  };
  const onClick = () => {
    const h = hold.current;
    endHold();
    hold.current = null;
    if (h?.fired) return;
    onPlay();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onPlay();
    }
  };

  return (
    <div
      ref={rowRef}
      role="button"
      tabIndex={0}
      data-line-id={line.id}
      className={["transcript-line", highlighted ? "is-highlighted" : "", checking ? "is-checking" : ""].filter(Boolean).join(" ")}
      aria-current={highlighted ? "true" : undefined}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerLeave={endHold}
      onClick={onClick}
      onKeyDown={onKeyDown}
    >
      <span className="line-time">{clockText(line.t)}</span>
      <div className="line-body">
        <span className="line-meta">{[line.speakerName, mark].filter(Boolean).join(" · ")}</span>
        <span className="line-text">{line.text}</span>
      </div>
      <Button
        variant="ghost"
        size="sm"
        onPointerDown={(e) => e.stopPropagation()}
        onClick={(e) => {
          e.stopPropagation();
          onCorrect();
        }}
      >
        {checking ? "Check" : "Edit"}
      </Button>
    </div>
  );
}

interface CorrectionDialogProps {
  session: MeetingSession;
  line: Line | null;
  onClose(): void;
  onSaved(): void;
  onHear(t: number): void;
}

export function CorrectionDialog({ session, line, onClose, onSaved, onHear }: CorrectionDialogProps) {
  return (
    <AdaptiveSheet title={line && typeof line.t === "number" ? `Line at ${clockText(line.t)}` : "Correct a line"} open={line !== null} onClose={onClose} width={520}>
      {line && <CorrectionForm key={line.id} session={session} line={line} onClose={onClose} onSaved={onSaved} onHear={onHear} />}
    </AdaptiveSheet>
  );
}

function CorrectionForm({ session, line, onClose, onSaved, onHear }: CorrectionDialogProps & { line: Line }) {
  const speakers = session.speakers ?? [];
  const [text, setText] = useState(line.text);
  const [speakerId, setSpeakerId] = useState<string | null>(line.speakerId ?? null);
  const [everyLine, setEveryLine] = useState(true);
  const [heard, setHeard] = useState<string | null>(line.uncertainWord ?? null);
  const [options, setOptions] = useState<string[]>([]);
  const [picked, setPicked] = useState<string | null>(null);
  const [addToVocabulary, setAddToVocabulary] = useState(true);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!line.lowConfidence) return;
    let live = true;
    sessionService
      .lineSuggestions(session.id, line.id)
      .then((s) => {
        if (!live) return;
        if (s?.heard) setHeard(s.heard);
        setOptions(suggestionOptions(s?.options));
      })
      .catch((e) => console.warn("[Meeting] Line suggestions failed:", e));
    return () => {
      live = false;
    };
  }, [session.id, line.id, line.lowConfidence]);

  const pick = (option: string) => {
    const word = picked ?? heard;
    if (word) setText((t) => replaceWholeWord(t, word, option));
    setPicked(option);
  };

  const save = async () => {
    if (saving) return;
    const steps = correctionSteps(
      { lineId: line.id, speakerId: line.speakerId, text: line.text },
      { text, speakerId, everyLineFromVoice: everyLine, addToVocabulary: picked ? addToVocabulary : undefined },
      speakers,
    );
    setSaving(true);
    try {
      for (const step of steps) {
        if (step.kind === "renameSpeaker") await sessionService.renameSpeaker(session.id, step.speakerId, step.displayName);
        else await sessionService.editLine(session.id, step.lineId, step.text, step.speakerId, step.addToVocabulary);
      }
    } catch (e) {
      // The dialog stays open with what the user set, so nothing typed is lost.
      toast.error("The correction could not be saved", { description: describeError(e) });
      setSaving(false);
      return;
    }
    setSaving(false);
    onClose();
    if (steps.length > 0) onSaved();
  };

  const speakerChanged = !!speakerId && speakerId !== (line.speakerId ?? null);
  return (
    <div className="correction">
      <div className="correction-heading">
        {typeof line.t === "number" && (
          <Button variant="ghost" size="sm" onClick={() => onHear(line.t as number)}>
            Hear it
          </Button>
        )}
      </div>
      {speakers.length > 0 && (
        <div className="correction-speakers">
          <h3>Who said it</h3>
          <div role="group" aria-label="Who said it" className="chips">
            {speakers.map((s) => (
              <button key={s.id} type="button" className="chip" aria-pressed={s.id === speakerId} onClick={() => setSpeakerId(s.id)}>
                {s.name || s.id}
              </button>
            ))}
          </div>
          {speakerChanged && (
            <label className="switch-row">
              <KitSwitch size="dialog" checked={everyLine} onCheckedChange={setEveryLine} aria-label="Every line from this voice" />
              <span>
                Every line from this voice
                <small>{everyLine ? "Renames this voice everywhere it appears, in every meeting." : "Only this line changes."}</small>
              </span>
            </label>
          )}
        </div>
      )}
      {line.lowConfidence && (
        <div className="correction-confidence">
          <p>{lowConfidenceText(line.confidence, heard, options.length > 0, picked !== null)}</p>
          {options.length > 0 && (
            <>
              <div role="group" aria-label="Did it mean" className="chips">
                {options.map((o) => (
                  <button key={o} type="button" className="chip" aria-pressed={o === picked} onClick={() => pick(o)}>
                    {o}
                  </button>
                ))}
              </div>
              <label className="switch-row">
                <KitSwitch size="dialog" checked={addToVocabulary} onCheckedChange={setAddToVocabulary} aria-label="Add the choice to Vocabulary" />
                <span>Add the choice to Vocabulary</span>
              </label>
            </>
          )}
        </div>
      )}
      <label className="correction-text">
        <span>What was said</span>
        <textarea
          rows={2}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing) return;
            e.preventDefault();
            void save();
          }}
        />
      </label>
      <p className="sheet-description">The original stays in the file. Corrections feed the outcome the next time it is written.</p>
      <div className="sheet-actions">
        <Button variant="outline" onClick={onClose}>
          Cancel
        </Button>
        <Button onClick={() => void save()} disabled={saving}>
          Save
        </Button>
      </div>
    </div>
  );
}
