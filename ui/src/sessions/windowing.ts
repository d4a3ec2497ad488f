// Drawing only the part of a long list that can be seen: a library of thousands of meetings would
// otherwise put every row into the page and lay them all out on each frame of a scroll. Rows of a
// windowed list have fixed heights by kind, so the part in view follows from the scroll position
// alone, without measuring what is drawn.
import { useLayoutEffect, useState, type RefObject } from "react";

/** Lists with at most this many rows are drawn whole. */
export const WINDOW_FROM = 150;
/** Rows drawn beyond each edge of the view, in pixels, so a fast scroll never shows a gap. */
export const OVERSCAN_PX = 800;

export interface WindowRange {
  /** The first row drawn and the one after the last. */
  start: number;
  end: number;
  /** The heights of the space standing in for the rows before and after. */
  before: number;
  after: number;
}

/** The rows of `heights` that meet the view from `top` (list coordinates) for `height` pixels, widened by `overscan`. */
export function windowRange(heights: readonly number[], top: number, height: number, overscan = OVERSCAN_PX): WindowRange {
  const from = top - overscan;
  const to = top + Math.max(0, height) + overscan;
  let y = 0;
  let start = heights.length;
  let before = 0;
  for (let i = 0; i < heights.length; i++) {
    if (y + heights[i] > from) {
      start = i;
      before = y;
      break;
    }
    y += heights[i];
  }
  if (start === heights.length) before = y;
  let end = start;
  let bottom = before;
  while (end < heights.length && bottom < to) bottom += heights[end++];
  let after = 0;
  for (let i = end; i < heights.length; i++) after += heights[i];
  return { start, end, before, after };
}

/** The element `el` scrolls in: the sidebar's body, else its nearest ancestor that scrolls. */
export function scrollerOf(el: HTMLElement): HTMLElement {
  const sidebar = el.closest("[data-sidebar-body]") as HTMLElement | null;
  if (sidebar) return sidebar;
  for (let p = el.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll") return p;
  }
  return (document.scrollingElement as HTMLElement | null) ?? document.documentElement;
}

/** The view over `list` as it scrolls in its scroller: its top in the list's coordinates and its height. */
export function useScrollView(list: RefObject<HTMLElement | null>, active: boolean): { top: number; height: number } {
  const [view, setView] = useState({ top: 0, height: 0 });
  useLayoutEffect(() => {
    const el = list.current;
    if (!active || !el) return;
    const scroller = scrollerOf(el);
    let frame = 0;
    const read = () => {
      frame = 0;
      const top = scroller.getBoundingClientRect().top - el.getBoundingClientRect().top;
      const height = scroller.clientHeight || window.innerHeight;
      setView((v) => (v.top === top && v.height === height ? v : { top, height }));
    };
    // One reading per frame, however many scroll events the frame brings.
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(read);
    };
    read();
    scroller.addEventListener("scroll", soon, { passive: true });
    window.addEventListener("resize", soon);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      scroller.removeEventListener("scroll", soon);
      window.removeEventListener("resize", soon);
    };
  }, [list, active]);
  return view;
}

/** The offset in the list of row `index`, from the rows' heights. */
export const offsetOf = (heights: readonly number[], index: number): number => heights.slice(0, index).reduce((sum, h) => sum + h, 0);
