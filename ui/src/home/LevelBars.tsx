import { useEffect, useRef } from "react";
import { levelBars } from "./recordingScreenText";

// One canvas, redrawn at a modest rate, instead of 48 animated layers: over the blurred glass panel
// every animated layer made the compositor redo the blur each frame, which cost a core or two in
// software rendering for the whole meeting.
const BAR_WIDTH = 4;
const GAP = 3;
const HEIGHT = 120;
const WIDTH = levelBars.length * BAR_WIDTH + (levelBars.length - 1) * GAP;
const FRAME_MS = 1000 / 12;
const REST = 0.35;

/** The bar's scale at `seconds`: an eased swing between 0.3 and 1 with the bar's own period and delay. */
export function barScale(bar: { period: number; delay: number }, seconds: number): number {
  const t = seconds - bar.delay;
  if (t < 0) return REST;
  const cycle = t / bar.period;
  const within = cycle - Math.floor(cycle);
  // Alternating direction: up on even cycles, down on odd ones.
  const u = Math.floor(cycle) % 2 === 0 ? within : 1 - within;
  const eased = (1 - Math.cos(Math.PI * u)) / 2;
  return 0.3 + 0.7 * eased;
}

function draw(canvas: HTMLCanvasElement, seconds: number | null) {
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  const ratio = window.devicePixelRatio || 1;
  if (canvas.width !== Math.round(WIDTH * ratio)) {
    canvas.width = Math.round(WIDTH * ratio);
    canvas.height = Math.round(HEIGHT * ratio);
  }
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, WIDTH, HEIGHT);
  ctx.fillStyle = getComputedStyle(canvas).color;
  levelBars.forEach((bar, i) => {
    const h = bar.height * (seconds === null ? REST : barScale(bar, seconds));
    ctx.globalAlpha = bar.opacity;
    ctx.fillRect(i * (BAR_WIDTH + GAP), (HEIGHT - h) / 2, BAR_WIDTH, h);
  });
  ctx.globalAlpha = 1;
}

/** The decorative level animation: moves only while `running`, the page is shown and motion is welcome. */
export function LevelBars({ running }: { running: boolean }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas) return;
    const still = window.matchMedia?.("(prefers-reduced-motion: reduce)");
    // A timer, not animation frames: a frame request makes the engine run a whole rendering update
    // at the display's rate even when nothing is drawn.
    let timer: ReturnType<typeof setInterval> | undefined;
    const started = performance.now();
    const update = () => {
      clearInterval(timer);
      timer = undefined;
      if (running && !document.hidden && !still?.matches) {
        timer = setInterval(() => draw(canvas, (performance.now() - started) / 1000), FRAME_MS);
      } else {
        draw(canvas, null);
      }
    };
    update();
    document.addEventListener("visibilitychange", update);
    still?.addEventListener?.("change", update);
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", update);
      still?.removeEventListener?.("change", update);
    };
  }, [running]);
  return <canvas ref={ref} className="level-bars" data-running={running || undefined} aria-hidden="true" style={{ width: WIDTH, height: HEIGHT }} />;
}
