// Asking the transcripts a question: one meeting's (on the meeting page) or all of them (the ask
// page). Each question supersedes the one before; a late answer to an older or closed question is
// never shown.
import { ArrowUp } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { configService } from "../config/configService";
import { errorText } from "../lib/errorText";
import { sessionService, type AskAnswer } from "../sessions/sessionService";
import { clockText } from "../shell/clock";
import { ASK_TIMEOUT_MS, ASK_TIMEOUT_TEXT, REVEAL_MS, askFailure, askLabel, askPlaceholder, nextReveal, privacyNote, type AskFailure } from "./askText";

export interface CitationTarget {
  meetingId: string;
  lineId: string;
  t: number;
}

export interface AskBarProps {
  meetingId: string | null;
  desktop?: boolean;
  language?: string | null;
  onCitation(target: CitationTarget): void;
}

type Status = "idle" | "loading" | "answered" | "error";

/** Races `work` against a timer that fails with the time-out text; the timer is cleared either way. */
function withTimeout<T>(work: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(ASK_TIMEOUT_TEXT)), ms);
  });
  return Promise.race([work, timeout]).finally(() => clearTimeout(timer));
}

/** Whether the user asked for reduced motion, read when the answer is shown. */
function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

function Reveal({ text }: { text: string }) {
  const [still] = useState(prefersReducedMotion);
  const [shown, setShown] = useState(still ? text.length : 0);
  useEffect(() => {
    if (still) {
      setShown(text.length);
      return;
    }
    setShown(0);
    const timer = setInterval(() => {
      setShown((s) => {
        const next = nextReveal(text, s);
        if (next >= text.length) clearInterval(timer);
        return next;
      });
    }, REVEAL_MS);
    return () => clearInterval(timer);
  }, [text, still]);
  return (
    <>
      <p className="ask-answer" aria-hidden="true">
        {text.slice(0, shown)}
      </p>
      <p className="visually-hidden" aria-live="polite">
        {text}
      </p>
    </>
  );
}

export function AskBar({ meetingId, desktop = true, language = null, onCitation }: AskBarProps) {
  const [draft, setDraft] = useState("");
  const [status, setStatus] = useState<Status>("idle");
  const [question, setQuestion] = useState("");
  const [answer, setAnswer] = useState<AskAnswer | null>(null);
  const [error, setError] = useState<AskFailure | null>(null);
  const counter = useRef(0);
  const navigate = useNavigate();
  const [provider, setProvider] = useState<string | null>(null);
  const all = meetingId === null;

  useEffect(() => {
    let live = true;
    configService.getModelConfig().then(
      (c) => live && setProvider(c?.provider ?? null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const close = useCallback(() => {
    counter.current += 1;
    setStatus("idle");
    setQuestion("");
    setAnswer(null);
    setError(null);
  }, []);

  // A different meeting (or leaving the page) drops the question and what was typed.
  useEffect(
    () => () => {
      close();
      setDraft("");
    },
    [meetingId, close],
  );

  const send = useCallback(
    (text: string) => {
      const q = text.trim();
      if (q === "") return;
      const ticket = ++counter.current;
      setQuestion(q);
      setDraft("");
      setAnswer(null);
      setError(null);
      setStatus("loading");
      withTimeout(sessionService.ask(meetingId, q, language ?? null), ASK_TIMEOUT_MS).then(
        (a) => {
          if (ticket !== counter.current) return;
          setAnswer(a);
          setStatus("answered");
        },
        (e) => {
          if (ticket !== counter.current) return;
          setError(askFailure(errorText(e)));
          setStatus("error");
        },
      );
    },
    [meetingId, language],
  );

  const note = privacyNote(provider);
  return (
    // Not "desktop": that is the app frame's class, whose rule would lay the bar out as a row.
    <div className={`ask-bar${desktop ? " ask-bar-floating" : ""}`}>
      {status !== "idle" && (
        <section className="ask-panel glass" aria-label="Answer">
          <p className="eyebrow">{question}</p>
          {status === "loading" && <p role="status">Reading the transcript…</p>}
          {status === "error" && (
            <>
              <p className="alert" role="alert">
                {error?.text}
              </p>
              <button type="button" className="text-button" onClick={() => send(question)}>
                Retry
              </button>
              {error?.toSettings && (
                <button type="button" className="text-button" onClick={() => navigate("/settings/models")}>
                  Open the model settings
                </button>
              )}
            </>
          )}
          {status === "answered" && answer && (
            <>
              <Reveal text={String(answer.answer ?? "")} />
              {answer.found && Array.isArray(answer.citations) && answer.citations.length > 0 && (
                <div className="ask-citations">
                  {answer.citations.map((c, i) => {
                    const clock = clockText(c.t);
                    return (
                      <button
                        key={`${c.meetingId}-${c.lineId}-${i}`}
                        type="button"
                        className="pill-button ask-citation"
                        aria-label={`Open the transcript at ${clock}`}
                        title={c.text}
                        onClick={() => onCitation({ meetingId: c.meetingId, lineId: c.lineId, t: c.t })}
                      >
                        {clock}
                      </button>
                    );
                  })}
                </div>
              )}
            </>
          )}
          <button type="button" className="text-button" onClick={close}>
            Close
          </button>
        </section>
      )}
      {note && <p className="ask-note">{note}</p>}
      <form
        className="ask-field glass"
        onSubmit={(e) => {
          e.preventDefault();
          send(draft);
        }}
      >
        <input
          type="text"
          value={draft}
          aria-label={askLabel(all)}
          placeholder={askPlaceholder(status === "answered", all)}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) {
              e.preventDefault();
              send(draft);
            }
          }}
        />
        <button type="submit" className="ask-send" aria-label="Ask" disabled={status === "loading" || draft.trim() === ""}>
          <ArrowUp size={16} aria-hidden="true" />
        </button>
      </form>
    </div>
  );
}
