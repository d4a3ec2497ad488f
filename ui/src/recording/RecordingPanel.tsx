import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { invoke, listen } from "../lib/ipc";
import type { StopStatus } from "./transcript/stopAndSave";
import { useRecordingStop } from "./transcript/useRecordingStop";
import { startFailure, stopsRecording, type TranscriptionError } from "./start";
import { BATCH_DELAY_MS, TranscriptBuffer, clockText, type LiveLine, type TranscriptUpdate } from "./transcript/transcriptBuffer";

type Status = "idle" | "starting" | "recording" | "error" | StopStatus;

/** The record control, the live transcript and Stop, against the desktop shell. */
export function RecordingPanel() {
  const buffer = useMemo(() => new TranscriptBuffer(), []);
  const [lines, setLines] = useState<readonly LiveLine[]>([]);
  const [status, setStatus] = useState<Status>("idle");
  const [message, setMessage] = useState<string>("");
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [now, setNow] = useState(Date.now());
  const [savedId, setSavedId] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const processPending = useCallback(
    (forced = false) => {
      if (buffer.process(Date.now(), forced)) setLines(buffer.transcripts);
    },
    [buffer],
  );

  useEffect(() => {
    const stop = listen<TranscriptUpdate>("transcript-update", (e) => {
      if (!buffer.receive(e.payload, Date.now())) return;
      clearTimeout(timer.current);
      timer.current = setTimeout(() => processPending(), BATCH_DELAY_MS);
    }).catch((e) => {
      console.error(e);
      window.alert("Failed to setup transcript listener. Check console for details.");
      return undefined;
    });
    return () => {
      clearTimeout(timer.current);
      void stop.then((f) => f?.());
    };
  }, [buffer, processPending]);

  useEffect(() => {
    if (startedAt === null) return;
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(tick);
  }, [startedAt]);

  const start = useCallback(async () => {
    if (status !== "idle" && status !== "error") return;
    setStatus("starting");
    setMessage("Initializing recording...");
    setSavedId(null);
    try {
      await invoke("start_recording_with_devices_and_meeting", { micDeviceName: null, systemDeviceName: null, meetingName: null });
      buffer.clear();
      setLines([]);
      setStartedAt(Date.now());
      setStatus("recording");
      setMessage("");
    } catch (e) {
      const outcome = startFailure(e);
      setStatus(outcome.status);
      setMessage(outcome.status === "error" ? outcome.message : "");
      if (outcome.status === "error" && outcome.alert) window.alert(outcome.alert);
    }
  }, [buffer, status]);

  // Until the home page has its recording screen: stop, then the page-wide handler saves the meeting.
  useRecordingStop();
  const stop = useCallback(async () => {
    setStatus("stopping");
    try {
      await invoke("stop_recording", { args: { save_path: "" } });
    } catch (e) {
      console.error("Failed to stop recording:", e);
    }
    await window.handleRecordingStop?.(true);
    setStartedAt(null);
    buffer.clear();
    setLines([]);
    setSavedId(null);
    setStatus("idle");
  }, [buffer]);

  const liveRef = useRef(false);
  liveRef.current = status === "recording";
  useEffect(() => {
    const unlisten = listen<TranscriptionError>("transcription-error", (e) => {
      if (!stopsRecording(e.payload, liveRef.current)) return;
      console.error("[recording] transcription failed while recording; stopping and saving:", e.payload?.error);
      void stop();
    }).catch((e) => {
      console.error("[recording] transcription-error listener:", e);
      return undefined;
    });
    return () => void unlisten.then((f) => f?.());
  }, [stop]);

  // The tray's Record, pressed while another page was shown, leaves this value for the home page.
  useEffect(() => {
    if (window.sessionStorage.getItem("autoStartRecording") !== "true") return;
    window.sessionStorage.removeItem("autoStartRecording");
    void start();
    // Read once, when the page mounts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const live = status === "starting" || status === "recording";
  return (
    <section className="recording" data-status={status}>
      {live ? (
        <div className="recording-bar">
          <span className="clock">{clockText(startedAt === null ? 0 : (now - startedAt) / 1000)}</span>
          <button type="button" className="stop" onClick={() => void stop()} disabled={status === "starting"}>
            Stop
          </button>
        </div>
      ) : status === "idle" || status === "error" ? (
        <button type="button" className="record" onClick={() => void start()}>
          Record
        </button>
      ) : null}
      {message && <p className="recording-message">{message}</p>}
      {savedId && (
        <p className="saved" data-meeting-id={savedId}>
          Meeting saved.
        </p>
      )}
      {live && (
        <ol className="transcript" aria-live="polite">
          {lines.map((l) => (
            <li key={l.sequence_id} data-partial={l.is_partial || undefined}>
              <span className="time">{l.timestamp}</span> {l.text}
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}
