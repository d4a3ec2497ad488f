// The home page, route "/": the recording screen while a meeting runs, the finishing view while it is
// saved, and otherwise the newest meeting (or the empty state when there is none).
import * as Progress from "@radix-ui/react-progress";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { Analytics } from "../analytics/Analytics";
import { useConfig } from "../config/ConfigProvider";
import { ConsentScreen } from "../consent/ConsentScreen";
import { useConsentGate } from "../consent/useConsentGate";
import { useAudioDeviceCheck } from "../config/useAudioDeviceCheck";
import { hasBridge, invoke } from "../lib/ipc";
import { extrasStore } from "../recording/extras/extrasStore";
import { recordingService } from "../recording/state/recordingService";
import { AUTO_START_KEY } from "../recording/state/sessionKeys";
import { useRecordingState } from "../recording/state/RecordingStateProvider";
import { useSidebar } from "../recording/state/SidebarProvider";
import { useRecordingControls } from "../recording/state/useRecordingControls";
import { useStartupRecovery } from "../recording/transcript/startupRecovery";
import { useTranscripts } from "../recording/transcript/TranscriptProvider";
import { useRecordingStop } from "../recording/transcript/useRecordingStop";
import { clockText, useRecordingClock, type ClockAnchor } from "../shell/clock";
import { deviceNoun } from "../shell/device";
import { useWindowEvent } from "../shell/useWindowEvent";
import { takePendingCalendarTarget } from "./calendarTarget";
import "./home.css";
import { meetingLanguageStore } from "./meetingLanguage";
import { ModelSetupDialog } from "./ModelSetupDialog";
import { ProcessingAction, ProcessingView } from "./ProcessingView";
import { meetingLanguageFor } from "./recordingScreenText";
import { HomeStarter, startReportButton, stopsRecording, type StartSource, type TranscriptionError } from "./recordingStart";
import { RecordingScreen } from "./RecordingScreen";
import { useIpcEvent } from "./useIpcEvent";
import { useSpeechModelDownloads } from "./useSpeechModelDownloads";
import { useTranscriptionDrain } from "./useTranscriptionDrain";

const IS_RECORDING_POLL_MS = 1_000;

/** Whether a page elsewhere asked this one to start a recording. */
function askedToRecord(): boolean {
  return typeof window !== "undefined" && window.sessionStorage.getItem(AUTO_START_KEY) === "true";
}

/** The back end's recording flag, polled while the page is shown. */
function useBackendRecordingFlag(onStarted: () => void): [boolean, (v: boolean) => void] {
  const [flag, setFlag] = useState(false);
  const flagRef = useRef(flag);
  flagRef.current = flag;
  const started = useRef(onStarted);
  started.current = onStarted;
  useEffect(() => {
    if (!hasBridge()) return;
    let gone = false;
    const poll = () =>
      invoke<boolean>("is_recording").then(
        (on) => {
          if (gone) return;
          if (on === true && !flagRef.current) {
            setFlag(true);
            started.current();
          } else if (on !== true && flagRef.current) {
            setFlag(false);
          }
        },
        (e) => console.error("[Home] is_recording failed:", e),
      );
    void poll();
    const id = setInterval(poll, IS_RECORDING_POLL_MS);
    return () => {
      gone = true;
      clearInterval(id);
    };
  }, []);
  return [flag, setFlag];
}

function EmptyState({ downloadPercent }: { downloadPercent: number | null }) {
  return (
    <main className="home-empty" data-screen="empty">
      <h1>Nothing yet.</h1>
      <p>Press Record when you are ready. Meetings you record appear here, on this {deviceNoun()}.</p>
      {downloadPercent !== null && (
        <div className="download-card">
          <div className="download-head">
            <span>Speech model downloading</span>
            <span>{downloadPercent}%</span>
          </div>
          <Progress.Root className="download-bar" value={downloadPercent} max={100} aria-label="Speech model download">
            <Progress.Indicator className="download-fill" style={{ width: `${downloadPercent}%` }} />
          </Progress.Root>
          <p>You can record now. Transcripts are written the moment the model is in place.</p>
        </div>
      )}
    </main>
  );
}

/** While the stop finishes: the length the clock reached (it holds once the recording stops). */
function FinishingView({ clock, drain }: { clock: ClockAnchor; drain: ReturnType<typeof useTranscriptionDrain> }) {
  const seconds = useRecordingClock(clock);
  return (
    <main className="home-finishing" data-screen="finishing">
      <ProcessingView stage={0} length={clockText(seconds)} large>
        {drain.active && !drain.skipping && (
          <ProcessingAction
            label="Skip the rest"
            hint="The recording is kept; transcribe it again from the meeting later."
            onClick={() => void drain.skip()}
          />
        )}
      </ProcessingView>
    </main>
  );
}

export function HomePage() {
  const recording = useRecordingState();
  const controls = useRecordingControls();
  const sidebar = useSidebar();
  const config = useConfig();
  const transcripts = useTranscripts();
  const audio = useAudioDeviceCheck();
  const navigate = useNavigate();
  const downloadPercent = useSpeechModelDownloads();
  const drain = useTranscriptionDrain(recording.status);
  // Read at mount: a page opened to record does not hand the window to the newest meeting, and
  // neither does one where Record waits for the settings.
  const autoStart = useRef<{ pending: boolean } | null>(null);
  autoStart.current ??= { pending: askedToRecord() };
  const openedToRecord = useRef(autoStart.current.pending);
  const startOnceConfigured = () => {
    if (autoStart.current) autoStart.current.pending = true;
    openedToRecord.current = true;
  };
  // Record pressed on another page while this one was already rendering for "/" (the navigation
  // is a transition, and the press lands between its slices) stores the key after the read above:
  // it is read again once the page is committed, before any of its effects act.
  useLayoutEffect(() => {
    if (!autoStart.current?.pending && askedToRecord()) startOnceConfigured();
  }, []);

  const [backendRecording, setBackendRecording] = useBackendRecordingFlag(() => sidebar.setIsMeetingActive(true));
  useRecordingStop({ onRecordingFlagCleared: () => setBackendRecording(false) });
  useStartupRecovery({ backendRecording });
  const [dialog, setDialog] = useState<{ open: boolean; message: string }>({ open: false, message: "" });

  // The starter reads the newest page values through this ref, so it is made once.
  const latest = useRef({ recording, sidebar, config, transcripts, setBackendRecording });
  latest.current = { recording, sidebar, config, transcripts, setBackendRecording };
  const starter = useMemo(
    () =>
      new HomeStarter({
        invoke,
        config: () => latest.current.config.transcriptModelConfig,
        configError: () => latest.current.config.transcriptConfigError,
        reloadConfig: () => latest.current.config.reloadTranscriptConfig(),
        selectedDevices: () => latest.current.config.selectedDevices,
        takeCalendarTarget: () => takePendingCalendarTarget(),
        now: () => new Date(),
        setStatus: (s, m) => latest.current.recording.setStatus(s, m),
        start: (mic, system, title) => recordingService.startRecordingWithDevices(mic, system, title),
        setMeeting: (title, calendar, attendees) => extrasStore.setMeeting(title, calendar, attendees),
        started: (title) => {
          const l = latest.current;
          l.transcripts.setMeetingTitle(title);
          l.setBackendRecording(true);
          l.transcripts.clearTranscripts();
          l.sidebar.setIsMeetingActive(true);
          l.recording.setStatus("recording");
        },
        toast: {
          info: (title, description) => toast.info(title, { description, duration: 5_000 }),
          error: (title, description) => toast.error(title, { description, duration: 5_000 }),
        },
        openModelDialog: (message) => setDialog({ open: true, message }),
        alert: (text) => window.alert(text),
        report: (result, source) => {
          const button = startReportButton(result);
          if (button) void Analytics.trackButtonClick(button, source);
        },
      }),
    [],
  );
  const startFrom = useCallback((source: StartSource) => starter.start(source), [starter]);

  useWindowEvent("start-recording-from-sidebar", () => {
    if (starter.inProgress || backendRecording) return;
    // Record can be pressed before the stored transcription settings have been read: checking
    // the default engine then would call a working setup "not ready". The press waits for them.
    if (!latest.current.config.isRecordingConfigLoaded) {
      startOnceConfigured();
      return;
    }
    void startFrom("sidebar_direct");
  });

  useEffect(() => {
    if (!config.isRecordingConfigLoaded || !autoStart.current?.pending) return;
    autoStart.current.pending = false;
    window.sessionStorage.removeItem(AUTO_START_KEY);
    void startFrom("sidebar_auto");
  }, [config.isRecordingConfigLoaded, startFrom]);

  // While nothing records, the meeting language follows the page-wide language.
  const { status } = recording;
  useEffect(() => {
    if (status === "idle" || status === "error") meetingLanguageStore.set(meetingLanguageFor(config.selectedLanguage));
  }, [status, config.selectedLanguage]);

  useEffect(() => {
    void Analytics.trackPageView("home");
  }, []);

  // Transcription errors for the page's whole life: the model dialog or a toast shown once per
  // text, and the usage report (once per error code and analytics session).
  useIpcEvent<TranscriptionError>("transcription-error", (p) => {
    const message = p?.userMessage ?? "";
    void Analytics.trackTranscriptionError(p?.userMessage || p?.error || "");
    if (p?.actionable === true) {
      setDialog({ open: true, message });
    } else {
      toast.error("", { description: message, duration: 5_000, id: `transcription-error:${message}` });
    }
  });

  // An error during the recording stops and saves it the way Done does.
  const watchErrors = (audio.hasMicrophone || backendRecording) && status !== "processing" && status !== "saving";
  const live = backendRecording || status === "starting" || status === "recording";
  useIpcEvent<TranscriptionError>(
    "transcription-error",
    (p) => {
      if (!stopsRecording(p, live)) return;
      console.error("[Home] transcription failed while recording; stopping and saving:", p?.error ?? p?.userMessage);
      void controls.stopRecording().catch((e: unknown) => console.error("[Home] stop after a transcription error failed:", e));
    },
    watchErrors,
  );
  useEffect(() => {
    if (!watchErrors || !hasBridge()) return;
    invoke("is_recording").catch((e) => {
      console.error("[Home] is_recording failed:", e);
      window.alert("Failed to initialize recording. Please check the console for details.");
    });
  }, [watchErrors]);

  useIpcEvent<{ modelName?: string }>("model-download-complete", (p) => {
    const c = latest.current.config.transcriptModelConfig;
    if (c.provider !== "localWhisper" || c.model !== p?.modelName) return;
    toast.success("Model ready! Closing window...", { duration: 1_500 });
    setTimeout(() => setDialog({ open: false, message: "" }), 1_500);
  });

  // Idle with meetings: the window goes to the newest one.
  const { meetings, setCurrentMeeting } = sidebar;
  const idle = status === "idle" || status === "error";
  const handOff = idle && meetings.length > 0;
  useEffect(() => {
    if (!handOff || openedToRecord.current) return;
    // The router renders a navigation as a transition, so a save that has just moved the window
    // on (to the processing page) can still show this page idle for a moment. The address is
    // already the new one then; replacing it would drop the saved meeting's page.
    if (window.location.pathname !== "/") return;
    const first = meetings[0];
    setCurrentMeeting({ id: first.id, title: first.title });
    navigate(`/meeting-details?id=${encodeURIComponent(first.id)}`, { replace: true });
  }, [handOff, meetings, setCurrentMeeting, navigate]);

  const consentPending = useSyncExternalStore(
    (l) => {
      const off = extrasStore.subscribe(l);
      return () => void off();
    },
    () => extrasStore.isConsentPending(),
  );
  const consent = useConsentGate({ status, isRecording: recording.isRecording, discard: controls.discardRecording });

  let view;
  if (idle) {
    // "Nothing yet." only when there is nothing: a page opened to record whose start was blocked
    // (or failed) keeps the meetings, and shows no page of its own.
    view = meetings.length === 0 ? <EmptyState downloadPercent={downloadPercent} /> : null;
  } else if (status === "starting" || status === "recording") {
    // The consent step fills this page until it is confirmed or skipped (empty until it decides).
    if (!consentPending) view = <RecordingScreen />;
    else view = consent.open ? <ConsentScreen gate={consent} /> : <main data-screen="consent-wait" />;
  } else {
    view = <FinishingView clock={recording.clock} drain={drain} />;
  }

  return (
    <>
      {view}
      <ModelSetupDialog open={dialog.open} setupMessage={dialog.message} onClose={() => setDialog({ open: false, message: "" })} />
    </>
  );
}
