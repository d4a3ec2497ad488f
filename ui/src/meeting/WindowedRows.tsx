// A long transcript drawn in part: only the rows near the view are in the page, between two spaces
// that keep the list's length. A line's height depends on its text, so each drawn row is measured
// and kept by its key; a row not drawn yet stands in at an estimate until it is.
import { useLayoutEffect, useReducer, useRef, type ReactNode } from "react";
import { offsetOf, scrollerOf, useScrollView, windowRange } from "../sessions/windowing";

/** The height a row not measured yet stands in at: a line of one row of text with its meta line. */
export const ESTIMATED_ROW_PX = 58;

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

  return (
    <div className="transcript-rows windowed" ref={list} data-rows={rows.length}>
      {range.before > 0 && <div className="list-space" aria-hidden="true" style={{ height: range.before }} />}
      {rows.slice(range.start, range.end).map((row, i) => (
        <div key={keys[range.start + i]} data-row-key={keys[range.start + i]}>
          {draw(row)}
        </div>
      ))}
      {range.after > 0 && <div className="list-space" aria-hidden="true" style={{ height: range.after }} />}
    </div>
  );
}
