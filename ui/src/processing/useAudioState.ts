// Whether a saved meeting's audio is finished, for the processing and meeting pages: a stop on a
// full disk (or whose join failed) saves the meeting with its audio still in pieces in its folder.
// The back end says whether it is so and, while the disk lacks the room, why; a reason the stop
// gave is kept by the page for the meeting it saved. While the disk lacks the room the page looks
// again every few seconds, and finishes the audio itself once there is room.
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../lib/errorText";
import { invoke as ipcInvoke } from "../lib/ipc";
import { plainReason, type AudioProblem } from "../home/processingText";
import { audioSaveErrorKey } from "../recording/state/sessionKeys";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** How often a page whose meeting's audio waits for room looks whether there is room now. */
export const ROOM_LOOK_MS = 5_000;
/** The back end's reason while the disk has no room for the audio (meeting_audio_state). */
const NO_ROOM = "The disk is full";

export interface AudioState {
  /** Null until the back end has answered. */
  unfinished: boolean | null;
  reason: string | null;
  finishing: boolean;
  /** Why the last Finish the audio failed. */
  problem: string | null;
  /** Why the recording left its folder or could not be finished, what is lost, what waits in memory. */
  details: AudioProblem;
  finish(): Promise<void>;
}

export function useAudioState(meetingId: string, invoke: Invoke = ipcInvoke, session: Pick<Storage, "getItem" | "removeItem"> = window.sessionStorage): AudioState {
  const [unfinished, setUnfinished] = useState<boolean | null>(null);
  const [reason, setReason] = useState<string | null>(null);
  const [finishing, setFinishing] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [details, setDetails] = useState<AudioProblem>({});

  useEffect(() => {
    let live = true;
    invoke<({ unfinished?: boolean; reason?: string | null } & AudioProblem) | null>("meeting_audio_state", { meetingId }).then(
      (state) => {
        if (!live) return;
        const open = state?.unfinished === true;
        setUnfinished(open);
        setDetails({ cause: state?.cause ?? null, secondsLost: state?.secondsLost ?? 0, secondsWaiting: state?.secondsWaiting ?? 0 });
        setReason(state?.reason ?? (open ? plainReason(session.getItem(audioSaveErrorKey(meetingId))) : null));
        if (!open) session.removeItem(audioSaveErrorKey(meetingId));
      },
      (e) => {
        console.warn("[audio] the meeting's audio state not read:", e);
        if (live) setUnfinished(false);
      },
    );
    return () => {
      live = false;
    };
  }, [meetingId, invoke, session]);

  const finish = useCallback(async () => {
    setFinishing(true);
    setProblem(null);
    try {
      await invoke("finish_meeting_audio", { meetingId });
      session.removeItem(audioSaveErrorKey(meetingId));
      setUnfinished(false);
      setReason(null);
      setDetails((d) => ({ ...d, secondsWaiting: 0 }));
    } catch (e) {
      const text = errorText(e);
      setProblem(plainReason(text) ?? text);
    } finally {
      setFinishing(false);
    }
  }, [meetingId, invoke, session]);

  // Waiting for room: finished as soon as the back end answers that there is room.
  const waitingForRoom = unfinished === true && reason === NO_ROOM && !finishing;
  useEffect(() => {
    if (!waitingForRoom) return;
    let live = true;
    const look = () =>
      invoke<({ unfinished?: boolean; reason?: string | null } & AudioProblem) | null>("meeting_audio_state", { meetingId }).then(
        (state) => {
          if (!live) return;
          if (state?.unfinished !== true) {
            setUnfinished(false);
            setReason(null);
            session.removeItem(audioSaveErrorKey(meetingId));
          } else if (state.reason !== NO_ROOM) {
            void finish();
          }
        },
        (e) => console.warn("[audio] the meeting's audio state not read:", e),
      );
    const timer = setInterval(() => void look(), ROOM_LOOK_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [waitingForRoom, meetingId, invoke, session, finish]);

  return { unfinished, reason, finishing, problem, details, finish };
}
