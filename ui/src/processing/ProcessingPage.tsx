// The processing page: finishes a saved meeting. A partly transcribed recording has its rest
// transcribed first; then, with automatic write-ups on, the outcome is written and the meeting
// page opens. What stops short gets a panel that says what is kept and offers to try again.
import { useCallback, useEffect, useRef, useState } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { toast } from "sonner";
import { cloudErrorText, cloudFailureNotice, cloudPhaseText, classifyCloudFailure, type CloudPhase } from "../cloud/cloudText";
import { cloudService, processesInCloud } from "../cloud/cloudService";
import { useConfig } from "../config/ConfigProvider";
import { ProcessingAction, ProcessingView } from "../home/ProcessingView";
import {
  AUDIO_UNFINISHED_TITLE,
  audioLossText,
  audioUnfinishedText,
  describeOutcomeStatus,
  outcomeFailureText,
  readWhatIHaveLabel,
  stoppedEarlyReason,
  stoppedEarlyTitle,
  writingStageLine,
} from "../home/processingText";
import { errorText } from "../lib/errorText";
import { sessionService } from "../sessions/sessionService";
import { deviceNoun } from "../shell/device";
import { clockText } from "../shell/clock";
import { PanelLayout } from "./PanelLayout";
import { useAudioState, type AudioState } from "./useAudioState";
import {
  cloudStage,
  followOutcome,
  followRetranscription,
  meetingPath,
  processingApi,
  startedOutcomes,
  type ProcessingInfo,
  type RetranscriptionProgress,
} from "./processingApi";

export const POLL_MS = 2_000;
export const ELAPSED_TICK_MS = 1_000;

/**
 * Whether a meeting whose write-up failed holds no line at all: its recording was heard through and
 * nobody spoke (tones, music, silence). That is no unfinished meeting and no failed write-up.
 */
async function heardNoSpeech(meetingId: string): Promise<boolean> {
  try {
    const session = await sessionService.getSession(meetingId);
    return Array.isArray(session?.lines) && session.lines.length === 0;
  } catch {
    return false;
  }
}

/** The panel of a recording in which no one was heard speaking. */
function NoSpeech({ meetingId }: { meetingId: string }) {
  const open = useOpenMeeting(meetingId);
  return (
    <PanelLayout
      eyebrow="No speech"
      title="No one was heard speaking."
      body="Brisel listened to the whole recording and heard no speech in it, so there is nothing to write up. The recording is kept."
      primary={{ label: "Open the meeting", onClick: () => void open() }}
    />
  );
}

export function ProcessingPage() {
  const [params] = useSearchParams();
  const id = params.get("id");
  if (!id) return null;
  return <Processing key={id} meetingId={id} />;
}

interface Loaded {
  info: ProcessingInfo;
  sessionDuration: number | null;
}

/** Opens the meeting page, first recording that it was opened (a failure to record it is ignored). */
function useOpenMeeting(meetingId: string) {
  const navigate = useNavigate();
  return useCallback(
    async (tab?: "outcome" | "transcript", opts: { mark?: boolean; replace?: boolean } = {}) => {
      if (opts.mark !== false) await sessionService.markOpened(meetingId).catch(() => {});
      navigate(meetingPath(meetingId, tab), { replace: opts.replace ?? false });
    },
    [meetingId, navigate],
  );
}

function Processing({ meetingId }: { meetingId: string }) {
  const navigate = useNavigate();
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [cloud, setCloud] = useState(false);
  const audio = useAudioState(meetingId);

  useEffect(() => {
    let live = true;
    void processesInCloud().then((v) => live && setCloud(v));
    Promise.all([processingApi.getInfo(meetingId), sessionService.getSession(meetingId).catch(() => null)]).then(
      ([info, session]) => {
        if (!live) return;
        const d = session?.duration;
        setLoaded({ info: info ?? {}, sessionDuration: typeof d === "number" ? d : null });
      },
      (e) => {
        console.error("[Processing] no processing info:", e);
        if (live) navigate(meetingPath(meetingId), { replace: true });
      },
    );
    return () => {
      live = false;
    };
  }, [meetingId, navigate]);

  if (!loaded || audio.unfinished === null) return null;
  if (audio.unfinished) {
    return (
      <div className="processing-page">
        <AudioUnfinished meetingId={meetingId} audio={audio} />
      </div>
    );
  }
  // What became of the recording's folder, or of audio lost on the way, said as soon as the stop
  // is done, not only on the meeting's page later.
  const loss = audioLossText(audio.details);
  return (
    <div className="processing-page">
      {loss && (
        <section className="meeting-audio-notice" role="status" aria-label="The recording's audio">
          {loss}
        </section>
      )}
      {loaded.info.partial ? <RestPath meetingId={meetingId} loaded={loaded} cloud={cloud} /> : <OutcomePath meetingId={meetingId} loaded={loaded} cloud={cloud} />}
    </div>
  );
}

/**
 * A meeting saved with its audio still in pieces (the disk was full at its stop): it says so and
 * why, and offers to finish the audio now; once finished, the page goes on as for any meeting.
 */
function AudioUnfinished({ meetingId, audio }: { meetingId: string; audio: AudioState }) {
  const open = useOpenMeeting(meetingId);
  const [writeUpOff, setWriteUpOff] = useState(false);
  useEffect(() => {
    let live = true;
    void sessionService.writeUpOff().then((off) => live && setWriteUpOff(off));
    return () => {
      live = false;
    };
  }, []);
  return (
    <PanelLayout
      eyebrow="Unfinished"
      title={AUDIO_UNFINISHED_TITLE}
      body={audioUnfinishedText(audio.reason, writeUpOff, audio.details)}
      problem={audio.problem}
      secondary={{ label: "Open the meeting", onClick: () => void open() }}
      primary={{ label: audio.finishing ? "Finishing the audio…" : "Finish the audio", onClick: () => void (audio.finishing || audio.finish()) }}
    />
  );
}

/** While the cloud processes the meeting: its processing information, read every 2 s, and the stage it gives. */
function useCloudStage(meetingId: string, cloud: boolean, initial: ProcessingInfo): CloudPhase {
  const [info, setInfo] = useState(initial);
  const sawTranscript = useRef((initial.transcribedUntil ?? 0) > 0);
  useEffect(() => {
    if (!cloud) return;
    let live = true;
    const read = () =>
      processingApi.getInfo(meetingId).then(
        (next) => {
          if (!live || !next) return;
          setInfo(next);
        },
        (e) => console.warn("[Processing] cloud poll failed:", e),
      );
    void read();
    const timer = setInterval(read, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [cloud, meetingId]);
  const stage = cloudStage(info, sawTranscript.current);
  if ((info.transcribedUntil ?? 0) > 0) sawTranscript.current = true;
  return stage;
}

// --- Rest path ------------------------------------------------------------------------------------

type RestPhase = "idle" | "running" | "done" | "error";

function RestPath({ meetingId, loaded, cloud }: { meetingId: string; loaded: Loaded; cloud: boolean }) {
  const config = useConfig();
  const open = useOpenMeeting(meetingId);
  const [info, setInfo] = useState(loaded.info);
  const [phase, setPhaseState] = useState<RestPhase>("idle");
  const phaseRef = useRef<RestPhase>("idle");
  const setPhase = (p: RestPhase) => {
    phaseRef.current = p;
    setPhaseState(p);
  };
  const [, setProgress] = useState<RetranscriptionProgress | null>(null);
  const [restError, setRestError] = useState<string | null>(null);
  const [writing, setWriting] = useState(false);
  const [writeError, setWriteError] = useState<string | null>(null);
  const [noSpeech, setNoSpeech] = useState(false);
  const stage = useCloudStage(meetingId, cloud, loaded.info);

  const latest = useRef({ config, open });
  latest.current = { config, open };

  const complete = useCallback(async () => {
    const next = await processingApi.getInfo(meetingId).catch(() => null);
    if (next) setInfo(next);
    const { config: c, open: go } = latest.current;
    if (!c.isAutoSummary || (await sessionService.writeUpOff())) {
      void go("outcome", { mark: false });
      return;
    }
    setWriting(true);
    try {
      await sessionService.writeOutcome(meetingId);
      void go("outcome");
    } catch (e) {
      if (!next?.partial && (await heardNoSpeech(meetingId))) setNoSpeech(true);
      setWriting(false);
      setWriteError(outcomeFailureText(errorText(e)));
    }
  }, [meetingId]);

  const startRest = useCallback(() => {
    if (phaseRef.current === "running") return;
    setRestError(null);
    setWriteError(null);
    setPhase("running");
    const { config: c } = latest.current;
    const language = c.transcriptModelConfig.provider === "parakeet" || c.selectedLanguage === "auto" ? null : c.selectedLanguage;
    processingApi.transcribeRest(meetingId, language).catch((e) => {
      if (phaseRef.current !== "running") return;
      setRestError(errorText(e));
      setPhase("error");
    });
  }, [meetingId]);

  useEffect(
    () =>
      followRetranscription(meetingId, {
        progress: (p) => phaseRef.current === "running" && setProgress(p),
        error: (error) => {
          if (phaseRef.current !== "running") return;
          setRestError(error);
          setPhase("error");
        },
        complete: () => {
          if (phaseRef.current !== "running") return;
          setPhase("done");
          void complete();
        },
      }),
    [meetingId, complete],
  );

  // A rest left waiting (not stopped by a failure) starts by itself, once.
  const autoStarted = useRef(false);
  useEffect(() => {
    if (loaded.info.deferred && !autoStarted.current) {
      autoStarted.current = true;
      startRest();
    }
  }, [loaded.info.deferred, startRest]);

  if (noSpeech) return <NoSpeech meetingId={meetingId} />;
  const busy = phase === "running" || (info.deferred && phase === "idle") || writing || (phase === "done" && !writeError);
  if (busy) {
    const length = clockText(info.audioDuration ?? loaded.sessionDuration ?? 0);
    return <ProcessingView large stage={writing ? 1 : 0} length={length} cloud={cloud} text={cloud ? cloudPhaseText(stage) : undefined} />;
  }
  return (
    <PanelLayout
      eyebrow="Unfinished"
      title={stoppedEarlyTitle(info.transcribedUntil)}
      body={stoppedEarlyReason(info.failureReason)}
      problem={writeError ?? (phase === "error" ? restError : null)}
      secondary={{ label: readWhatIHaveLabel(info.transcribedUntil), onClick: () => void open("transcript") }}
      primary={{ label: "Try again", onClick: startRest }}
    />
  );
}

// --- Outcome path ---------------------------------------------------------------------------------

type OutcomeState = { kind: "writing" } | { kind: "written" } | { kind: "failed"; error: string | null };

function OutcomePath({ meetingId, loaded, cloud }: { meetingId: string; loaded: Loaded; cloud: boolean }) {
  const config = useConfig();
  const navigate = useNavigate();
  const open = useOpenMeeting(meetingId);
  const [outcome, setOutcome] = useState<OutcomeState>({ kind: "writing" });
  const [busy, setBusy] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [cancelled, setCancelled] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [noSpeech, setNoSpeech] = useState(false);
  const stage = useCloudStage(meetingId, cloud, loaded.info);
  const auto = config.isAutoSummary;

  // However the failure came (the write's answer, the poll, the event), a meeting without a line
  // is said as one in which nobody spoke.
  const failed = outcome.kind === "failed";
  useEffect(() => {
    if (!failed || cloud) return;
    let live = true;
    void heardNoSpeech(meetingId).then((none) => live && setNoSpeech(none));
    return () => {
      live = false;
    };
  }, [failed, cloud, meetingId]);

  const startWrite = useCallback(async (first = false) => {
    setOutcome({ kind: "writing" });
    setBusy(true);
    try {
      // With the write-up off the meeting is finished once its transcript is saved: the meeting
      // page says so and how to turn the write-up on.
      if (first && (await sessionService.writeUpOff())) {
        startedOutcomes.delete(meetingId);
        navigate(meetingPath(meetingId), { replace: true });
        return;
      }
      await sessionService.writeOutcome(meetingId);
    } catch (e) {
      setOutcome({ kind: "failed", error: errorText(e) });
    } finally {
      setBusy(false);
    }
  }, [meetingId, navigate]);

  useEffect(() => {
    if (!auto) {
      navigate(meetingPath(meetingId), { replace: true });
      return;
    }
    if (startedOutcomes.has(meetingId)) return;
    startedOutcomes.add(meetingId);
    void startWrite(true);
  }, [auto, meetingId, navigate, startWrite]);

  useEffect(
    () =>
      followOutcome(meetingId, {
        written: () => setOutcome({ kind: "written" }),
        failed: (error) => setOutcome({ kind: "failed", error }),
      }),
    [meetingId],
  );

  const writing = outcome.kind === "writing";
  useEffect(() => {
    if (!auto || !writing || busy) return;
    let live = true;
    const poll = () =>
      processingApi.getSummary(meetingId).then(
        (job) => {
          if (!live) return;
          const state = describeOutcomeStatus(job);
          if (state.kind !== "writing") setOutcome(state);
        },
        (e) => console.warn("[Processing] outcome poll failed:", e),
      );
    void poll();
    const timer = setInterval(poll, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [auto, writing, busy, meetingId]);

  useEffect(() => {
    const timer = setInterval(() => setElapsed((s) => s + 1), ELAPSED_TICK_MS);
    return () => clearInterval(timer);
  }, []);

  useEffect(() => {
    if (outcome.kind === "written") void open(undefined, { replace: true });
  }, [outcome.kind, open]);

  if (!auto) return null;

  const again = () => {
    setCancelled(false);
    void startWrite();
  };

  if (cancelled) {
    return (
      <PanelLayout
        eyebrow="Cancelled"
        title="Cancelled."
        body={`Brisel Cloud deleted what it had of this meeting. Your recording is kept on this ${deviceNoun()}.`}
        secondary={{ label: "Open the meeting", onClick: () => void open() }}
        primary={{ label: "Send it again", onClick: again }}
      />
    );
  }

  if (outcome.kind === "failed") {
    if (noSpeech) return <NoSpeech meetingId={meetingId} />;
    if (cloud) {
      const notice = cloudFailureNotice(outcome.error);
      const primary = notice.primary;
      return (
        <PanelLayout
          eyebrow="Unfinished"
          title={notice.title}
          body={notice.body}
          problem={classifyCloudFailure(outcome.error) === "other" ? outcome.error : null}
          secondary={{ label: "Keep the recording and try later", onClick: () => void open() }}
          primary={primary && { label: primary.label, onClick: primary.action === "sign_in" ? () => navigate("/settings") : again }}
        />
      );
    }
    return (
      <PanelLayout
        eyebrow="Unfinished"
        title="The outcome could not be written."
        body={outcomeFailureText(outcome.error)}
        secondary={{ label: "Open the meeting", onClick: () => void open() }}
        primary={{ label: "Write it again", onClick: () => void startWrite() }}
      />
    );
  }

  const length = clockText(loaded.info.duration ?? 0);
  const cancel = async () => {
    setCancelling(true);
    try {
      await cloudService.cancelJob(meetingId);
      setCancelled(true);
    } catch (e) {
      toast.error("Could not cancel", { description: cloudErrorText(e) });
    } finally {
      setCancelling(false);
    }
  };
  return (
    <ProcessingView
      large
      stage={writingStageLine(false, elapsed, loaded.info.estimateSeconds)}
      length={length}
      cloud={cloud}
      text={cloud ? cloudPhaseText(stage) : undefined}
    >
      {cloud && stage !== "writing" && <ProcessingAction label={cancelling ? "Cancelling…" : "Cancel"} onClick={() => void cancel()} disabled={cancelling} />}
    </ProcessingView>
  );
}
