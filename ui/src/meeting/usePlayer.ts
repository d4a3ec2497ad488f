// The meeting's player: one <audio> element the page owns, loaded through the shell's file listener
// (metadata only until played) and released when the audio path changes or the page leaves. A
// recording the web view cannot load or decode is the player's `problem`, said on the player and
// on every press: nothing is then marked as playing.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { fileSrc } from "../lib/ipc";

/** Why the recording cannot be played, in the user's words. */
export const PLAYER_DAMAGED = "This recording cannot be played: its file is damaged or was cut short.";
export const PLAYER_UNREADABLE = "This recording cannot be played: its file could not be read. It may have been moved or deleted.";
const MEDIA_ERR_NETWORK = 2;

/** The words for the web view's media error code. */
export function playbackProblem(code: number | null | undefined): string {
  return code === MEDIA_ERR_NETWORK ? PLAYER_UNREADABLE : PLAYER_DAMAGED;
}

export interface Player {
  available: boolean;
  /** Why the recording cannot be played, once the web view has said so; null while it can be, or is not known yet. */
  problem: string | null;
  playing: boolean;
  /** Playback has been started at least once (the playing line is highlighted from then on). */
  started: boolean;
  position: number;
  duration: number;
  playFrom(t: number): void;
  toggle(): void;
  pause(): void;
}

const STALL_CHECK_MS = 1500;
const STALL_NUDGE_S = 0.01;
const HAVE_METADATA = 1;
const HAVE_FUTURE_DATA = 3;

export function usePlayer(audioPath: string | null | undefined, sessionDuration: number | null | undefined): Player {
  const audio = useRef<HTMLAudioElement | null>(null);
  const [playing, setPlaying] = useState(false);
  const [started, setStarted] = useState(false);
  const [position, setPosition] = useState(0);
  const [ownDuration, setOwnDuration] = useState<number | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const problemRef = useRef<string | null>(null);
  // Counts the presses: each one replaces the one before (see `start`).
  const press = useRef(0);

  // Said on the player, and to a press: a press that plays nothing answers.
  const fail = useCallback((why: string, pressed: boolean) => {
    problemRef.current = why;
    setProblem(why);
    setPlaying(false);
    setStarted(false);
    if (pressed) toast.error("The recording cannot be played", { id: "player-problem", description: why });
  }, []);

  useEffect(() => {
    setPlaying(false);
    setStarted(false);
    setPosition(0);
    setOwnDuration(null);
    setProblem(null);
    problemRef.current = null;
    if (!audioPath) return;
    let src: string;
    try {
      src = fileSrc(audioPath);
    } catch (e) {
      console.warn("[Meeting] The recording cannot be played here:", e);
      fail(PLAYER_UNREADABLE, false);
      return;
    }
    const el = new Audio();
    el.preload = "metadata";
    el.src = src;
    const onTime = () => setPosition(el.currentTime);
    const onMeta = () => setOwnDuration(Number.isFinite(el.duration) && el.duration > 0 ? el.duration : null);
    const onPlay = () => setPlaying(true);
    const onPause = () => setPlaying(false);
    // A load or decode failure, whether at the metadata or later while playing.
    const onError = () => {
      if (audio.current !== el) return;
      console.error("[Meeting] Playback failed:", el.error?.message ?? "the recording could not be loaded");
      fail(playbackProblem(el.error?.code), press.current > 0);
    };
    el.addEventListener("error", onError);
    el.addEventListener("timeupdate", onTime);
    el.addEventListener("loadedmetadata", onMeta);
    el.addEventListener("durationchange", onMeta);
    el.addEventListener("play", onPlay);
    el.addEventListener("pause", onPause);
    el.addEventListener("ended", onPause);
    audio.current = el;
    return () => {
      el.pause();
      el.removeAttribute("src");
      el.load();
      el.removeEventListener("error", onError);
      el.removeEventListener("timeupdate", onTime);
      el.removeEventListener("loadedmetadata", onMeta);
      el.removeEventListener("durationchange", onMeta);
      el.removeEventListener("play", onPlay);
      el.removeEventListener("pause", onPause);
      el.removeEventListener("ended", onPause);
      if (audio.current === el) audio.current = null;
    };
  }, [audioPath, fail]);

  // WebKit's media pipeline can report "playing" after a seek while its clock stays where the seek
  // left it (seen with a player that sat paused for a while before a line was pressed). While
  // playing, a position that has not moved for a whole check with data in hand is moved on by a hair
  // (a seek to the very same time is skipped), which starts the clock again.
  useEffect(() => {
    const el = audio.current;
    if (!playing || !el) return;
    let last = el.currentTime;
    const check = setInterval(() => {
      const now = el.currentTime;
      if (!el.paused && !el.seeking && now === last && el.readyState >= HAVE_FUTURE_DATA) el.currentTime = now + STALL_NUDGE_S;
      last = now;
    }, STALL_CHECK_MS);
    return () => clearInterval(check);
  }, [playing]);

  // A press waits for what it needs: the metadata before a seek can land, and the seek before
  // play(). A play() sent while the load or the seek is under way is aborted by WebKit ("AbortError")
  // or leaves its clock standing while the button says Pause. A later press replaces one waiting.
  const start = useCallback((el: HTMLAudioElement, at: number | null) => {
    const mine = ++press.current;
    if (problemRef.current) {
      fail(problemRef.current, true);
      return;
    }
    setStarted(true);
    if (at !== null) setPosition(at);
    const current = () => press.current === mine && audio.current === el;
    const once = (event: string, then: () => void) => {
      // The element's own error listener says why it failed.
      const failed = () => el.removeEventListener(event, fire);
      const fire = () => {
        el.removeEventListener("error", failed);
        if (current()) then();
      };
      el.addEventListener(event, fire, { once: true });
      el.addEventListener("error", failed, { once: true });
    };
    const play = () =>
      Promise.resolve(el.play()).catch((e: unknown) => {
        if (!current()) return;
        console.error("[Meeting] Playback failed:", e);
        // An abort is a later press or a seek taking over; anything else means it will not play.
        if (!(e instanceof DOMException && e.name === "AbortError")) fail(playbackProblem(el.error?.code), true);
      });
    const seekThenPlay = () => {
      if (at === null || Math.abs(el.currentTime - at) < 0.001) return void play();
      el.currentTime = at;
      if (el.seeking) once("seeked", () => void play());
      else void play();
    };
    if (el.readyState >= HAVE_METADATA) return seekThenPlay();
    // Only the metadata was asked for so far: the whole recording is needed now.
    el.preload = "auto";
    once("loadedmetadata", seekThenPlay);
  }, [fail]);

  const playFrom = useCallback(
    (t: number) => {
      const el = audio.current;
      if (el) start(el, Math.max(0, t));
    },
    [start],
  );
  const pause = useCallback(() => {
    press.current++;
    audio.current?.pause();
  }, []);
  const toggle = useCallback(() => {
    const el = audio.current;
    if (!el) return;
    if (el.paused) start(el, null);
    else pause();
  }, [start, pause]);

  return {
    available: !!audioPath,
    problem,
    playing,
    started,
    position,
    duration: ownDuration ?? (typeof sessionDuration === "number" && sessionDuration > 0 ? sessionDuration : 0),
    playFrom,
    toggle,
    pause,
  };
}
