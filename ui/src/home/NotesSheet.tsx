import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { extrasStore } from "../recording/extras/extrasStore";
import { clockText } from "../shell/clock";

export function useExtrasNotes() {
  return useSyncExternalStore(
    (l) => {
      const off = extrasStore.subscribe(l);
      return () => void off();
    },
    () => extrasStore.notes(),
  );
}

/** The notes taken during the recording; a note is stamped with the clock second it was saved at. */
export function NotesSheet({ seconds, onHide }: { seconds: number; onHide(): void }) {
  const notes = useExtrasNotes();
  const [text, setText] = useState("");
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLOListElement>(null);

  useEffect(() => field.current?.focus(), []);
  useEffect(() => {
    list.current?.lastElementChild?.scrollIntoView?.({ block: "end" });
  }, [notes.length]);

  const save = () => {
    const trimmed = text.trim();
    if (!trimmed) return;
    extrasStore.addNote(Math.floor(seconds), trimmed);
    setText("");
  };

  return (
    <section className="notes-sheet" aria-label="Your notes">
      <button type="button" className="notes-handle" onClick={onHide}>
        Hide notes
      </button>
      <ol className="notes-list" ref={list}>
        {notes.map((n, i) => (
          <li key={i}>
            <span className="note-time">{clockText(n.t)}</span> <span className="note-text">{n.text}</span>
          </li>
        ))}
      </ol>
      <div className="notes-input">
        <input
          ref={field}
          aria-label="Note"
          placeholder={`Note at ${clockText(seconds)}`}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) {
              e.preventDefault();
              save();
            }
          }}
        />
        <button type="button" onClick={save}>
          Save note
        </button>
      </div>
    </section>
  );
}
