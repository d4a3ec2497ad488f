// The meeting page: one kept meeting with its outcome, transcript and notes, the Send menu and the
// More menu. Every change goes through the session service and is followed by a reload of the
// session (and of the sessions list where the sidebar shows it).
import { useCallback, useEffect, useRef, useState } from "react";
import { useLocation, useNavigate, useSearchParams } from "react-router";
import { toast } from "sonner";
import { AskBar } from "../ask/AskBar";
import { useConfig } from "../config/ConfigProvider";
import { useIpcEvent } from "../home/useIpcEvent";
import { languageList } from "../home/languageList";
import { failureDetail } from "../home/processingText";
import { confirmAction } from "../lib/confirm";
import { describeError } from "../lib/errorText";
import { invoke } from "../lib/ipc";
import { AUDIO_UNFINISHED_TITLE, audioLossText, audioUnfinishedText } from "../home/processingText";
import { followRetranscription, processingApi } from "../processing/processingApi";
import { useAudioState } from "../processing/useAudioState";
import { isForget, PAGE_COPIES_REQUEST, READ_AGAIN_AFTER_REMOVAL_MS } from "../settings/privacy/pageCopies";
import { NEW_CALL, useSidebar } from "../recording/state/SidebarProvider";
import { SHOW_IN_FOLDER_LABEL, sessionService } from "../sessions/sessionService";
import { shortcutLabel } from "../shell/device";
import { AdaptiveSheet } from "../shell/AdaptiveSheet";
import { Button } from "../shell/kit/Button";
import { useWindowEvent } from "../shell/useWindowEvent";
import { DELETE_PAGES_LEFT, retranscribeEngineFor, stayedNotice, tabFromQuery, type Line, type MeetingTab } from "./meetingLogic";
import { NotesTab } from "./NotesTab";
import { OutcomeTab } from "./OutcomeTab";
import { SendMenu, type SendMenuOpening } from "./SendMenu";
import type { MeetingSession } from "./session";
import { TagDialog } from "./TagDialog";
import { CorrectionDialog, TranscriptTab } from "./TranscriptTab";
import { usePlayer } from "./usePlayer";
import "./meeting.css";

export const PENDING_POLL_MS = 3_000;

/** Whether a read of the meeting failed because the library no longer holds it. */
const isGone = (error: string) => /not found/i.test(error);

export function MeetingPage() {
  const [params] = useSearchParams();
  const { key } = useLocation();
  const id = params.get("id");
  if (!id) return null;
  return (
    <Meeting key={id} meetingId={id} tabQuery={params.get("tab")} lineQuery={params.get("line")} sendQuery={params.get("send") === "1"} arrival={key} />
  );
}

interface MeetingProps {
  meetingId: string;
  tabQuery: string | null;
  lineQuery: string | null;
  sendQuery: boolean;
  /** Changes with every arrival at an address of the page. */
  arrival: string;
}

function Meeting({ meetingId, tabQuery, lineQuery, sendQuery, arrival }: MeetingProps) {
  const navigate = useNavigate();
  const { refetchMeetings, setCurrentMeeting } = useSidebar();
  const { transcriptModelConfig, selectedLanguage } = useConfig();
  const [session, setSession] = useState<MeetingSession | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [tab, setTab] = useState<MeetingTab>(tabFromQuery(tabQuery));
  const [focusedLine, setFocusedLine] = useState<string | null>(lineQuery);
  const [tags, setTags] = useState<string[]>([]);
  const [destinations, setDestinations] = useState<unknown[]>([]);
  const audio = useAudioState(meetingId);
  const [sendOpening, setSendOpening] = useState<SendMenuOpening | null>(null);
  const [moreOpen, setMoreOpen] = useState(false);
  const [tagOpen, setTagOpen] = useState(false);
  const [againOpen, setAgainOpen] = useState(false);
  const [correcting, setCorrecting] = useState<Line | null>(null);
  const [renaming, setRenaming] = useState(false);
  const [retranscribing, setRetranscribing] = useState(false);
  const player = usePlayer(session?.audioPath, session?.duration);

  // Only the newest read's answer is shown: one begun before a removal and answering after the read
  // that found the meeting gone must not bring it back.
  const reads = useRef(0);
  // Set by a removal's ask to forget until a read after it has answered: until then the page's copy
  // may be of a meeting the library no longer holds.
  const behindRemoval = useRef(false);
  const retry = useRef<ReturnType<typeof setTimeout> | null>(null);
  const reloadRef = useRef<() => Promise<void>>(async () => {});
  const reload = useCallback(async () => {
    const read = ++reads.current;
    try {
      const s = (await sessionService.getSession(meetingId)) as unknown as MeetingSession;
      if (read !== reads.current) return;
      behindRemoval.current = false;
      setSession(s);
      setLoadError(null);
    } catch (e) {
      if (read !== reads.current) return;
      const error = describeError(e);
      // A meeting the library no longer holds is not shown from the page's copy: its text, its
      // audio and its edits go, and the page says it is gone. So too behind a removal, when the read
      // that would tell fails: the copy goes, and the meeting is read again shortly until a read
      // answers. Otherwise a failed read keeps the copy.
      if (isGone(error) || behindRemoval.current) setSession(null);
      if (behindRemoval.current && !isGone(error) && retry.current === null) {
        retry.current = setTimeout(() => {
          retry.current = null;
          void reloadRef.current();
        }, READ_AGAIN_AFTER_REMOVAL_MS);
      }
      setLoadError(error);
    }
  }, [meetingId]);
  reloadRef.current = reload;
  useEffect(
    () => () => {
      if (retry.current !== null) clearTimeout(retry.current);
    },
    [],
  );
  // Every removal of meetings (a delete from another caller, an erasure, a retention sweep) asks
  // the pages to forget once the rows are gone: the meeting is read again, and if it was one of
  // them (or the read cannot tell) the page shows it gone.
  useIpcEvent<unknown>(PAGE_COPIES_REQUEST, (asked) => {
    if (!isForget(asked)) return;
    behindRemoval.current = true;
    void reload();
  });
  const refresh = useCallback(() => void refetchMeetings().catch(() => {}), [refetchMeetings]);
  const loadTags = useCallback(
    () =>
      sessionService
        .listTags()
        .then((t) => setTags((t ?? []).map((x) => x.name)))
        .catch(() => {}),
    [],
  );

  // The query's tab and line lead when they change.
  useEffect(() => {
    setTab(tabFromQuery(tabQuery));
    setFocusedLine(lineQuery);
    void reload().then(() => {
      void loadTags();
      sessionService.markOpened(meetingId).catch(() => {});
      sessionService
        .listDestinations()
        .then((d) => setDestinations(Array.isArray(d) ? d : []))
        .catch(() => {});
    });
  }, [meetingId, tabQuery, lineQuery, reload, loadTags]);

  // `send=1` opens the Send menu on each arrival that carries it.
  useEffect(() => {
    if (sendQuery) setSendOpening({});
  }, [sendQuery, arrival]);

  const pending = session?.outcome?.status === "pending";
  const wasPending = useRef(false);
  useEffect(() => {
    if (pending) {
      wasPending.current = true;
      const timer = setInterval(() => void reload(), PENDING_POLL_MS);
      return () => clearInterval(timer);
    }
    if (wasPending.current) {
      wasPending.current = false;
      refresh();
    }
  }, [pending, reload, refresh]);

  const changed = useCallback(
    (elsewhere = false) => {
      void reload();
      if (elsewhere) refresh();
    },
    [reload, refresh],
  );

  const writeOutcome = useCallback(async () => {
    try {
      await sessionService.writeOutcome(meetingId);
    } catch (e) {
      toast.error(describeError(e));
    }
    await reload();
    refresh();
  }, [meetingId, reload, refresh]);

  const switchTab = (next: MeetingTab) => {
    setFocusedLine(null);
    if (next !== "transcript") player.pause();
    setTab(next);
  };

  useWindowEvent("brisel:export", () => setSendOpening({ focusFirst: true }));
  useWindowEvent("brisel:share", () => setSendOpening({}));
  useWindowEvent("brisel:send-default", () => setSendOpening({ target: session?.sendTarget?.id ?? null }));
  useWindowEvent("brisel:tag", () => setTagOpen(true));
  useWindowEvent("brisel:play-pause", (e) => {
    if (!player.available || (tab !== "transcript" && !player.playing)) return;
    e.preventDefault();
    player.toggle();
  });

  const remove = async () => {
    setMoreOpen(false);
    const title = session?.title ?? "this meeting";
    const ok = await confirmAction(`Delete “${title}”? The recording, the transcript and the write-up are removed from this device.`, {
      title: "Delete this meeting",
      okLabel: "Delete",
    }).catch((e) => {
      console.error("[Meeting] The confirmation could not be shown:", e);
      return false;
    });
    if (!ok) return;
    let stayed: string[] = [];
    let pagesLeft = 0;
    try {
      const answer = await sessionService.deleteMeeting(meetingId);
      stayed = answer?.stayed ?? [];
      pagesLeft = answer?.pagesLeft ?? 0;
    } catch (e) {
      toast.error("The meeting could not be deleted", { description: describeError(e) });
      return;
    }
    // The meeting is gone; what of it is still on disk the user can see to, since Brisel will not.
    if (stayed.length > 0) {
      const notice = stayedNotice(stayed);
      toast.warning(notice.title, { description: notice.description, duration: Infinity });
    }
    if (pagesLeft > 0) toast.warning("The meeting is deleted", { description: DELETE_PAGES_LEFT, duration: Infinity });
    setCurrentMeeting(NEW_CALL);
    // The home page opens the newest meeting of the sidebar's list: the list must no longer hold
    // the deleted one when it gets there.
    await refetchMeetings().catch(() => {});
    navigate("/", { replace: true });
  };

  const attach = async () => {
    setMoreOpen(false);
    try {
      const answer = await invoke<{ filename?: string } | null>("attach_recording_command", { meetingId });
      if (!answer?.filename) return;
      toast.success("Recording added", { description: answer.filename });
      changed(true);
    } catch (e) {
      toast.error("The recording could not be added", { description: describeError(e) });
    }
  };

  const openFolder = async () => {
    setMoreOpen(false);
    try {
      await invoke("open_meeting_folder", { meetingId });
    } catch (e) {
      toast.error("The folder could not be opened", { description: describeError(e) });
    }
  };

  const startAgain = async (language: string | null) => {
    if (!session?.folderPath) return;
    setAgainOpen(false);
    const choice = retranscribeEngineFor(language, transcriptModelConfig.provider, await danishInstalled());
    const toastId = `reprocess-${meetingId}`;
    toast.loading("Transcribing again…", { id: toastId });
    setRetranscribing(true);
    const fail = (e: unknown) => {
      stop();
      setRetranscribing(false);
      toast.dismiss(toastId);
      toast.error("The recording could not be transcribed again", { description: describeError(e) });
    };
    const stop = followRetranscription(meetingId, {
      progress: (p) => p.message && toast.loading(p.message, { id: toastId }),
      complete: () => {
        stop();
        setRetranscribing(false);
        toast.dismiss(toastId);
        void reload().then(writeOutcome);
      },
      error: (e) => fail(e),
      warning: (warning, details) => {
        stop();
        setRetranscribing(false);
        toast.dismiss(toastId);
        toast.warning(warning, { description: details });
      },
    });
    processingApi.retranscribe(meetingId, session.folderPath, choice.language, choice.provider).catch(fail);
  };

  if (!session) return loadError !== null ? <MeetingMissing error={loadError} onRetry={() => void reload()} /> : null;

  const title = (
    <MeetingTitle
      title={session.title}
      editing={renaming}
      onEdit={() => setRenaming(true)}
      onDone={async (next) => {
        setRenaming(false);
        const trimmed = next.trim();
        if (!trimmed || trimmed === session.title) return;
        try {
          await sessionService.renameMeeting(meetingId, trimmed);
          changed(true);
        } catch (e) {
          toast.error("The title could not be saved", { description: describeError(e) });
        }
      }}
    />
  );
  const busy = pending || retranscribing;

  return (
    <div className="meeting-page">
      <header className="meeting-bar">
        <div role="tablist" aria-label="Meeting">
          {(["outcome", "transcript", "notes"] as const).map((t) => (
            <button key={t} type="button" role="tab" aria-selected={tab === t} onClick={() => switchTab(t)}>
              {t === "outcome" ? "Outcome" : t === "transcript" ? "Transcript" : "Notes"}
            </button>
          ))}
        </div>
        <span className="meeting-bar-spacer" />
        <div className="send-anchor">
          <Button title={`Send (${shortcutLabel("S", "Shift")})`} onClick={() => setSendOpening(sendOpening ? null : {})}>
            Send
          </Button>
          <SendMenu
            meetingId={meetingId}
            opening={sendOpening}
            onClose={() => {
              setSendOpening(null);
              changed(true);
            }}
          />
        </div>
        <div className="more-anchor">
          <Button variant="ghost" aria-label="More" aria-expanded={moreOpen} onClick={() => setMoreOpen((o) => !o)}>
            More
          </Button>
          {moreOpen && (
            <div role="menu" aria-label="More" className="more-menu glass">
              <button type="button" role="menuitem" disabled={busy} onClick={() => (setMoreOpen(false), void writeOutcome())}>
                Write it up again
              </button>
              {session.audioPath && (
                <button type="button" role="menuitem" disabled={busy || !session.folderPath} onClick={() => (setMoreOpen(false), setAgainOpen(true))}>
                  Transcribe and write up again
                </button>
              )}
              <button type="button" role="menuitem" onClick={() => (setMoreOpen(false), switchTab("outcome"), setRenaming(true))}>
                Rename
              </button>
              <button type="button" role="menuitem" onClick={() => (setMoreOpen(false), setTagOpen(true))}>
                {session.tag ? (
                  <>
                    Change the tag <small>{session.tag}</small>
                  </>
                ) : (
                  "Tag this meeting"
                )}
              </button>
              {!session.audioPath && (
                <button type="button" role="menuitem" onClick={() => void attach()}>
                  Add the recording
                </button>
              )}
              {session.folderPath && (
                <button type="button" role="menuitem" onClick={() => void openFolder()}>
                  {SHOW_IN_FOLDER_LABEL}
                </button>
              )}
              <hr />
              <button type="button" role="menuitem" className="is-warning" onClick={() => void remove()}>
                Delete this meeting
              </button>
            </div>
          )}
        </div>
      </header>
      <main className="meeting-content" style={{ maxWidth: 680 }}>
        {audio.unfinished && (
          <section className="meeting-audio-notice" role="status" aria-label={AUDIO_UNFINISHED_TITLE}>
            <strong>{AUDIO_UNFINISHED_TITLE}</strong> {audioUnfinishedText(audio.reason, false, audio.details)}
            {audio.problem && <p role="alert">{audio.problem}</p>}
            <Button
              disabled={audio.finishing}
              onClick={() =>
                void audio.finish().then(() => {
                  changed();
                })
              }
            >
              {audio.finishing ? "Finishing the audio…" : "Finish the audio"}
            </Button>
          </section>
        )}
        {!audio.unfinished && audioLossText(audio.details) && (
          <section className="meeting-audio-notice" role="status" aria-label="The recording's audio">
            {audioLossText(audio.details)}
          </section>
        )}
        {tab === "outcome" && <OutcomeTab session={session} title={title} onWrite={() => void writeOutcome()} onChanged={() => changed()} />}
        {tab === "transcript" && (
          <TranscriptTab
            session={session}
            player={player}
            focusedLine={focusedLine}
            onCorrect={setCorrecting}
            pieces={audio.unfinished ? { finishing: audio.finishing, finish: () => void audio.finish().then(() => changed()) } : null}
          />
        )}
        {tab === "notes" && <NotesTab session={session} onAdded={() => changed()} />}
      </main>
      <div className="meeting-ask">
      <AskBar
        meetingId={meetingId}
        desktop
        onCitation={({ meetingId: other, lineId, t }) => {
          if (other !== meetingId) {
            navigate(`/meeting-details?id=${encodeURIComponent(other)}&tab=transcript&line=${encodeURIComponent(lineId)}`);
            return;
          }
          setTab("transcript");
          setFocusedLine(lineId);
          player.playFrom(t);
        }}
      />
      </div>
      <CorrectionDialog session={session} line={correcting} onClose={() => setCorrecting(null)} onSaved={() => changed()} onHear={player.playFrom} />
      <TagDialog
        open={tagOpen}
        session={session}
        tags={tags}
        destinations={destinations}
        onClose={() => setTagOpen(false)}
        onChanged={() => {
          setTagOpen(false);
          void loadTags();
          changed(true);
        }}
      />
      <TranscribeAgainDialog open={againOpen} initialLanguage={selectedLanguage} provider={transcriptModelConfig.provider} onClose={() => setAgainOpen(false)} onStart={startAgain} />
    </div>
  );
}

async function danishInstalled(): Promise<boolean> {
  try {
    const status = await invoke<{ installed?: boolean } | null>("tolmar_status");
    return status?.installed === true;
  } catch {
    return false;
  }
}

function MeetingTitle({ title, editing, onEdit, onDone }: { title: string; editing: boolean; onEdit(): void; onDone(next: string): void }) {
  const [text, setText] = useState(title);
  const ended = useRef(false);
  const field = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    if (!editing) return;
    ended.current = false;
    setText(title);
    requestAnimationFrame(() => field.current?.select());
  }, [editing, title]);
  if (!editing) {
    return (
      <button type="button" className="meeting-title" aria-label={`Rename “${title}”`} onClick={onEdit}>
        <h1>{title}</h1>
      </button>
    );
  }
  const end = (save: boolean) => {
    if (ended.current) return;
    ended.current = true;
    onDone(save ? text : title);
  };
  return (
    <input
      ref={field}
      autoFocus
      className="meeting-title-field"
      aria-label="Meeting title"
      maxLength={200}
      value={text}
      onChange={(e) => setText(e.target.value.replace(/[\r\n]+/g, " "))}
      onKeyDown={(e) => {
        if (e.key === "Enter") end(true);
        if (e.key === "Escape") end(false);
      }}
      onBlur={() => end(true)}
    />
  );
}

export const TRANSCRIBE_AGAIN_TEXT =
  "The recording is transcribed from the start and the write-up is written again. The new transcript replaces the old one, so corrections and speaker names are lost.";

function TranscribeAgainDialog({
  open,
  initialLanguage,
  provider,
  onClose,
  onStart,
}: {
  open: boolean;
  initialLanguage: string;
  provider: string | null;
  onClose(): void;
  onStart(language: string | null): void;
}) {
  const [language, setLanguage] = useState(initialLanguage);
  const [installed, setInstalled] = useState(false);
  useEffect(() => {
    if (!open) return;
    setLanguage(initialLanguage);
    let live = true;
    void danishInstalled().then((i) => live && setInstalled(i));
    return () => {
      live = false;
    };
  }, [open, initialLanguage]);
  const choice = retranscribeEngineFor(language, provider, installed);
  return (
    <AdaptiveSheet title="Transcribe again" open={open} onClose={onClose} width={440}>
      <p className="sheet-description">{TRANSCRIBE_AGAIN_TEXT}</p>
      <label>
        <span>Language spoken</span>
        <select value={language} onChange={(e) => setLanguage(e.target.value)}>
          {languageList.map((l) => (
            <option key={l.code} value={l.code}>
              {l.name}
            </option>
          ))}
        </select>
      </label>
      <p>Transcribed with {choice.label}.</p>
      {choice.note && <p className="is-warning">{choice.note}</p>}
      <div className="sheet-actions">
        <Button variant="outline" onClick={onClose}>
          Cancel
        </Button>
        <Button onClick={() => onStart(language)}>Transcribe again</Button>
      </div>
    </AdaptiveSheet>
  );
}

/**
 * A meeting that could not be read: gone (deleted here, by a wipe or by its retention), or not
 * readable now. Either way the page says what to do rather than only the back end's words.
 */
function MeetingMissing({ error, onRetry }: { error: string; onRetry(): void }) {
  const navigate = useNavigate();
  const gone = isGone(error);
  return (
    <div className="meeting-error" role="alert">
      <p>{gone ? "This meeting is no longer here. It may have been deleted." : `The meeting could not be opened${failureDetail(error)}.`}</p>
      <div className="outcome-write">
        {!gone && (
          <Button variant="outline" onClick={onRetry}>
            Try again
          </Button>
        )}
        <Button onClick={() => navigate("/", { replace: true })}>Go to your meetings</Button>
      </div>
    </div>
  );
}
