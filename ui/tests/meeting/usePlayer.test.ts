import { act, createElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { usePlayer, type Player } from "../../src/meeting/usePlayer";
import { fakeBridge, removeBridge, render } from "../shell/support";

/** An audio element whose clock moves only when the test says so. */
class FakeAudio extends EventTarget {
  static last: FakeAudio | null = null;
  paused = true;
  seeking = false;
  readyState = 4;
  seeks: number[] = [];
  preload = "";
  src = "";
  duration = NaN;
  private time = 0;
  constructor() {
    super();
    FakeAudio.last = this;
  }
  get currentTime() {
    return this.time;
  }
  set currentTime(t: number) {
    this.time = t;
    this.seeks.push(t);
  }
  tick(seconds: number) {
    this.time += seconds;
  }
  play() {
    this.paused = false;
    this.dispatchEvent(new Event("play"));
    return Promise.resolve();
  }
  pause() {
    this.paused = true;
    this.dispatchEvent(new Event("pause"));
  }
  load() {}
  removeAttribute() {}
}

describe("usePlayer", () => {
  const realAudio = window.Audio;
  beforeEach(() => {
    vi.useFakeTimers();
    (window as unknown as { Audio: unknown }).Audio = FakeAudio;
    fakeBridge({}).internals.convertFileSrc = (p: string) => `http://127.0.0.1:1/${p}`;
  });
  afterEach(() => {
    vi.useRealTimers();
    (window as unknown as { Audio: unknown }).Audio = realAudio;
    removeBridge();
  });

  it("moves a clock that stands still while playing on by a hair, and leaves a moving or paused one alone", async () => {
    const player: { current: Player } = { current: null as unknown as Player };
    const Probe = () => {
      player.current = usePlayer("/rec/audio.mp4", 30);
      return null;
    };
    const page = await render(createElement(Probe));
    const el = FakeAudio.last!;
    act(() => player.current.playFrom(12));
    expect(el.seeks).toEqual([12]);

    // Stuck where the seek left it: one nudge per check, just past the spot.
    act(() => void vi.advanceTimersByTime(1500));
    expect(el.seeks).toEqual([12, 12.01]);

    // Moving: nothing more.
    el.tick(1.5);
    act(() => void vi.advanceTimersByTime(1500));
    el.tick(1.5);
    act(() => void vi.advanceTimersByTime(1500));
    expect(el.seeks).toHaveLength(2);

    // Waiting for data, or paused: nothing either.
    el.readyState = 2;
    act(() => void vi.advanceTimersByTime(3000));
    el.readyState = 4;
    act(() => player.current.pause());
    act(() => void vi.advanceTimersByTime(3000));
    expect(el.seeks).toHaveLength(2);
    page.unmount();
  });
});
