// The meeting's player: one <audio> element the page owns, loaded through the shell's file listener
// (metadata only until played) and released when the audio path changes or the page leaves.
import { useCallback, useEffect, useRef, useState } from "react";
import { fileSrc } from "../lib/ipc";

export interface Player {
  available: boolean;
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
const HAVE_FUTURE_DATA = 3;

export function usePlayer(audioPath: string | null | undefined, sessionDuration: number | null | undefined): Player {
  const audio = useRef<HTMLAudioElement | null>(null);
  const [playing, setPlaying] = useState(false);
  const [started, setStarted] = useState(false);
  const [position, setPosition] = useState(0);
  const [ownDuration, setOwnDuration] = useState<number | null>(null);

  useEffect(() => {
    setPlaying(false);
    setStarted(false);
    setPosition(0);
    setOwnDuration(null);
    if (!audioPath) return;
    let src: string;
    try {
      src = fileSrc(audioPath);
    } catch (e) {
      console.warn("[Meeting] The recording cannot be played here:", e);
      return;
    }
    const el = new Audio();
    el.preload = "metadata";
    el.src = src;
    const onTime = () => setPosition(el.currentTime);
    const onMeta = () => setOwnDuration(Number.isFinite(el.duration) && el.duration > 0 ? el.duration : null);
    const onPlay = () => setPlaying(true);
    const onPause = () => setPlaying(false);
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
      el.removeEventListener("timeupdate", onTime);
      el.removeEventListener("loadedmetadata", onMeta);
      el.removeEventListener("durationchange", onMeta);
      el.removeEventListener("play", onPlay);
      el.removeEventListener("pause", onPause);
      el.removeEventListener("ended", onPause);
      if (audio.current === el) audio.current = null;
    };
  }, [audioPath]);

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

  const play = useCallback((el: HTMLAudioElement) => {
    setStarted(true);
    Promise.resolve(el.play()).catch((e) => console.error("[Meeting] Playback failed:", e));
  }, []);

  const playFrom = useCallback(
    (t: number) => {
      const el = audio.current;
      if (!el) return;
      el.currentTime = Math.max(0, t);
      setPosition(el.currentTime);
      play(el);
    },
    [play],
  );
  const pause = useCallback(() => audio.current?.pause(), []);
  const toggle = useCallback(() => {
    const el = audio.current;
    if (!el) return;
    if (el.paused) play(el);
    else el.pause();
  }, [play]);

  return {
    available: !!audioPath,
    playing,
    started,
    position,
    duration: ownDuration ?? (typeof sessionDuration === "number" && sessionDuration > 0 ? sessionDuration : 0),
    playFrom,
    toggle,
    pause,
  };
}
