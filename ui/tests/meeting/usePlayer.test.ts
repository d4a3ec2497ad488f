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
  plays = 0;
  play() {
    this.plays++;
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

  const mountPlayer = async () => {
    const player: { current: Player } = { current: null as unknown as Player };
    const Probe = () => {
      player.current = usePlayer("/rec/audio.mp4", 30);
      return null;
    };
    const page = await render(createElement(Probe));
    return { player, page, el: FakeAudio.last! };
  };

  it("a press before the metadata waits for it, seeks, waits for the seek, then plays; a later press wins", async () => {
    const { player, page, el } = await mountPlayer();
    el.readyState = 0;
    act(() => player.current.playFrom(12));
    act(() => player.current.playFrom(40));
    expect(el.plays).toBe(0);
    expect(el.seeks).toEqual([]);
    expect(el.preload).toBe("auto");
    expect(player.current.position).toBe(40);

    // The metadata: both waiting presses hear it, only the later one seeks.
    el.readyState = 1;
    el.seeking = true;
    act(() => void el.dispatchEvent(new Event("loadedmetadata")));
    expect(el.seeks).toEqual([40]);
    expect(el.plays).toBe(0);
    el.seeking = false;
    act(() => void el.dispatchEvent(new Event("seeked")));
    expect(el.plays).toBe(1);
    expect(player.current.playing).toBe(true);
    page.unmount();
  });

  it("a pause while a press waits cancels it; a recording that fails to load never plays", async () => {
    const { player, page, el } = await mountPlayer();
    vi.spyOn(console, "error").mockImplementation(() => {});
    el.readyState = 0;
    act(() => player.current.playFrom(5));
    act(() => player.current.pause());
    act(() => void el.dispatchEvent(new Event("loadedmetadata")));
    expect(el.plays).toBe(0);

    el.readyState = 0;
    act(() => player.current.playFrom(5));
    act(() => void el.dispatchEvent(new Event("error")));
    act(() => void el.dispatchEvent(new Event("loadedmetadata")));
    expect(el.plays).toBe(0);
    expect(console.error).toHaveBeenCalled();
    page.unmount();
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
