// A long transcript drawn in part: only the rows near the view are in the page, between spaces
// that keep the list's length. A line's height depends on its text, so each drawn row is measured
// and kept by its key; a row not drawn yet stands in at an estimate until it is. While a selection
// lives, the rows holding its two ends stay drawn (a row taken out of the page would move the
// selection's end to the list), and so do the rows between them up to MAX_SELECTED_DRAWN.
import { useLayoutEffect, useReducer, useRef, type ReactNode } from "react";
import { offsetOf, scrollerOf, useScrollView, windowRange } from "../sessions/windowing";
import { useSelectedRows } from "./transcriptSelection";

/** The height a row not measured yet stands in at: a line of one row of text with its meta line. */
export const ESTIMATED_ROW_PX = 58;

/** The most rows between a selection's two ends drawn for it; past it only its two end rows are. */
export const MAX_SELECTED_DRAWN = 1500;

/** The spans of rows to draw, [start, end) in order and apart: the view's, and the selection's. */
export function drawnSpans(view: { start: number; end: number }, ends: readonly number[], collapsed: boolean): [number, number][] {
  const spans: [number, number][] = [[view.start, view.end]];
  const kept = ends.filter((i) => i >= 0);
  if (kept.length > 0) {
    const lo = Math.min(...kept);
    const hi = Math.max(...kept) + 1;
    if (!collapsed && hi - lo <= MAX_SELECTED_DRAWN) spans.push([lo, hi]);
    else for (const i of kept) spans.push([i, i + 1]);
  }
  spans.sort((a, b) => a[0] - b[0]);
  const merged: [number, number][] = [];
  for (const [start, end] of spans) {
    if (end <= start) continue;
    const last = merged[merged.length - 1];
    if (last && start <= last[1]) last[1] = Math.max(last[1], end);
    else merged.push([start, end]);
  }
  return merged;
}

interface WindowedRowsProps<Row> {
  rows: readonly Row[];
  rowKey(row: Row): string;
  draw(row: Row): ReactNode;
  /** The key of a row to bring into the middle of the view when it changes (a line opened by its link). */
  focusKey: string | null;
}

export function WindowedRows<Row>({ rows, rowKey, draw, focusKey }: WindowedRowsProps<Row>) {
  const list = useRef<HTMLDivElement>(null);
  const view = useScrollView(list, true);
  const measured = useRef(new Map<string, number>());
  const [, remeasured] = useReducer((n: number) => n + 1, 0);
  const keys = rows.map(rowKey);
  const heights = keys.map((k) => measured.current.get(k) ?? ESTIMATED_ROW_PX);
  const range = windowRange(heights, view.top, view.height);
  const selected = useSelectedRows(list);
  const spans = drawnSpans(range, [selected.anchor, selected.focus].map((k) => (k === null ? -1 : keys.indexOf(k))), selected.collapsed);

  // What was drawn is measured; a height that differs from what stood in draws the list again.
  useLayoutEffect(() => {
    let changed = false;
    for (const el of list.current?.querySelectorAll<HTMLElement>(":scope > [data-row-key]") ?? []) {
      const height = el.offsetHeight;
      const key = el.dataset.rowKey!;
      // A row laid out at no height (a hidden tab) tells nothing.
      if (height > 0 && measured.current.get(key) !== height) {
        measured.current.set(key, height);
        changed = true;
      }
    }
    if (changed) remeasured();
  });

  // A row to focus is scrolled to where it would stand, which draws it; once drawn, it is centred.
  const focusing = useRef<string | null>(null);
  useLayoutEffect(() => {
    focusing.current = focusKey;
  }, [focusKey]);
  useLayoutEffect(() => {
    const key = focusing.current;
    const el = list.current;
    if (!key || !el) return;
    const index = keys.indexOf(key);
    if (index < 0) return;
    const drawn = [...el.children].find((row) => (row as HTMLElement).dataset.rowKey === key) as HTMLElement | undefined;
    if (drawn) {
      focusing.current = null;
      drawn.scrollIntoView?.({ block: "center" });
      return;
    }
    const scroller = scrollerOf(el);
    const listTop = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    scroller.scrollTop = Math.max(0, listTop + offsetOf(heights, index) - (scroller.clientHeight || window.innerHeight) / 2);
  });

  const parts: ReactNode[] = [];
  let drawnTo = 0;
  const space = (from: number, to: number) => {
    const height = offsetOf(heights, to) - offsetOf(heights, from);
    if (height > 0) parts.push(<div key={`space-${from}`} className="list-space" aria-hidden="true" style={{ height }} />);
  };
  for (const [start, end] of spans) {
    space(drawnTo, start);
    for (let i = start; i < end; i++) {
      parts.push(
        <div key={keys[i]} data-row-key={keys[i]}>
          {draw(rows[i])}
        </div>,
      );
    }
    drawnTo = end;
  }
  space(drawnTo, rows.length);

  return (
    <div className="transcript-rows windowed" ref={list} data-rows={rows.length}>
      {parts}
    </div>
  );
}
