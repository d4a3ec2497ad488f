// Selecting and copying the transcript's lines. A long transcript is drawn only near the view, so
// what the page holds is not what the user selected: a copy is written from the transcript's rows
// (every line from the selection's first to its last, drawn or not), and Select All on the
// transcript selects its lines rather than the whole window. The rows that hold the selection's two
// ends stay drawn while it lives (WindowedRows), so the selection itself never loses its start.
import { useEffect, useState, type RefObject } from "react";

/** Where the selection's two ends lie among the drawn rows: each end's row key, or null outside any row. */
export interface SelectedRows {
  anchor: string | null;
  focus: string | null;
  collapsed: boolean;
}

const NONE: SelectedRows = { anchor: null, focus: null, collapsed: true };

/** The key of the row of `container` that holds `node`, or null. */
export function rowKeyOf(container: HTMLElement, node: Node | null): string | null {
  for (let n: Node | null = node; n && n !== container; n = n.parentNode) {
    if (n instanceof HTMLElement && n.dataset.rowKey !== undefined && container.contains(n)) return n.dataset.rowKey;
  }
  return null;
}

/** The rows of `container` that hold the ends of the document's selection, followed as it changes. */
export function useSelectedRows(container: RefObject<HTMLElement | null>): SelectedRows {
  const [rows, setRows] = useState<SelectedRows>(NONE);
  useEffect(() => {
    const read = () => {
      const el = container.current;
      const sel = document.getSelection();
      const next = el && sel && sel.rangeCount > 0 ? { anchor: rowKeyOf(el, sel.anchorNode), focus: rowKeyOf(el, sel.focusNode), collapsed: sel.isCollapsed } : NONE;
      setRows((prev) => (prev.anchor === next.anchor && prev.focus === next.focus && prev.collapsed === next.collapsed ? prev : next));
    };
    read();
    document.addEventListener("selectionchange", read);
    return () => document.removeEventListener("selectionchange", read);
  }, [container]);
  return rows;
}

/** The first and last row a selection covers, and the selected text before and after the rows. */
export interface CoveredRows {
  first: number;
  last: number;
  before: string;
  after: string;
}

/**
 * The rows of `container` (whose rows carry `data-row-key`, in the order of `keys`) that `range`
 * covers: an end before the rows counts from the first row, an end after them to the last, and an
 * end inside a row from that row. Null when the range misses the rows, or lies inside one row (the
 * web view's own copy of part of a line is then the right one).
 */
export function coveredRows(range: Range, container: HTMLElement, keys: readonly string[]): CoveredRows | null {
  if (keys.length === 0 || range.collapsed || !range.intersectsNode(container)) return null;
  const whole = document.createRange();
  whole.selectNodeContents(container);
  const startsBefore = range.compareBoundaryPoints(Range.START_TO_START, whole) <= 0;
  const endsAfter = range.compareBoundaryPoints(Range.END_TO_END, whole) >= 0;
  const drawn = [...container.querySelectorAll<HTMLElement>("[data-row-key]")].filter((row) => range.intersectsNode(row));
  const index = (row: HTMLElement | undefined) => (row ? keys.indexOf(row.dataset.rowKey!) : -1);
  const first = startsBefore ? 0 : index(drawn[0]);
  const last = endsAfter ? keys.length - 1 : index(drawn[drawn.length - 1]);
  if (first < 0 || last < 0 || last < first) return null;
  if (!startsBefore && !endsAfter && first === last) return null;
  const outside = (edge: "before" | "after") => {
    const part = range.cloneRange();
    if (edge === "before") part.setEndBefore(container);
    else part.setStartAfter(container);
    return part.toString().trim();
  };
  return { first, last, before: startsBefore ? outside("before") : "", after: endsAfter ? outside("after") : "" };
}

/** Whether a key event is aimed at something the user types into. */
function typing(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && (target.isContentEditable || target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement);
}

/** A selection of the whole document, as Select All (the menu's or the web view's own) leaves it. */
function wholeDocument(sel: Selection): boolean {
  if (sel.rangeCount === 0 || sel.isCollapsed) return false;
  const r = sel.getRangeAt(0);
  const top = (n: Node) => n === document.body || n === document.documentElement;
  return top(r.startContainer) && r.startOffset === 0 && top(r.endContainer) && r.endOffset === r.endContainer.childNodes.length;
}

function selectRows(container: HTMLElement) {
  const sel = document.getSelection();
  if (!sel) return;
  const all = document.createRange();
  all.selectNodeContents(container);
  sel.removeAllRanges();
  sel.addRange(all);
}

/**
 * While the transcript shows: Ctrl+A (or the menu's Select All) selects its lines, and a copy of a
 * selection across its rows writes those rows' text from `rows`, whether they are drawn or not.
 */
export function useLinesClipboard<Row>(container: RefObject<HTMLElement | null>, rows: readonly Row[], rowKey: (row: Row) => string, rowText: (row: Row) => string) {
  useEffect(() => {
    const keys = rows.map(rowKey);
    const onCopy = (e: ClipboardEvent) => {
      const el = container.current;
      const sel = document.getSelection();
      if (!el || !sel || sel.rangeCount === 0 || !e.clipboardData) return;
      const covered = coveredRows(sel.getRangeAt(0), el, keys);
      if (!covered) return;
      const text = [covered.before, ...rows.slice(covered.first, covered.last + 1).map(rowText), covered.after].filter((t) => t !== "").join("\n");
      e.clipboardData.setData("text/plain", text);
      e.preventDefault();
    };
    const onKey = (e: KeyboardEvent) => {
      const el = container.current;
      if (!el || e.key.toLowerCase() !== "a" || !(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey || typing(e.target)) return;
      e.preventDefault();
      selectRows(el);
    };
    const onSelection = () => {
      const el = container.current;
      const sel = document.getSelection();
      if (el && sel && wholeDocument(sel) && !typing(document.activeElement)) selectRows(el);
    };
    document.addEventListener("copy", onCopy);
    document.addEventListener("keydown", onKey);
    document.addEventListener("selectionchange", onSelection);
    return () => {
      document.removeEventListener("copy", onCopy);
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("selectionchange", onSelection);
    };
  }, [container, rows, rowKey, rowText]);
}
