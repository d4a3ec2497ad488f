// The window-drag region: the title bar is transparent and the page reaches the window's top edge,
// so the page says where a press moves the window. The shell moves it on "start_dragging".
import { invoke } from "../lib/ipc";

/** Marks an element as a window-drag region; controls inside it keep their own clicks. */
export const DRAG_REGION_ATTRIBUTE = "data-brisel-drag-region";

const CONTROL = 'button, a, input, textarea, select, [role="button"], [contenteditable="true"]';

/** Whether a press on `target` should move the window. */
export function startsWindowDrag(target: EventTarget | null, button: number): boolean {
  if (button !== 0 || !(target instanceof Element)) return false;
  return target.closest(`[${DRAG_REGION_ATTRIBUTE}]`) !== null && target.closest(CONTROL) === null;
}

/** Installs the one listener that turns presses on drag regions into window moves. */
export function installDragRegions(doc: Document = document): () => void {
  const onMouseDown = (e: MouseEvent) => {
    if (!startsWindowDrag(e.target, e.button) || e.detail > 1) return;
    e.preventDefault();
    invoke("plugin:window|start_dragging").catch((err) => console.warn("[Layout] Window drag failed:", err));
  };
  doc.addEventListener("mousedown", onMouseDown);
  return () => doc.removeEventListener("mousedown", onMouseDown);
}
