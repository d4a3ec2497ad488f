// The notes tab: the notes typed while recording and afterwards, and a field to add one.
import { ArrowUp } from "lucide-react";
import { useState } from "react";
import { toast } from "sonner";
import { describeError } from "../lib/errorText";
import { sessionService } from "../sessions/sessionService";
import { clockText } from "./meetingLogic";
import type { MeetingSession } from "./session";

export function NotesTab({ session, onAdded }: { session: MeetingSession; onAdded(): void }) {
  const notes = session.extras?.notes ?? [];
  const [text, setText] = useState("");
  const add = async () => {
    const note = text.trim();
    if (!note) return;
    try {
      await sessionService.addNote(session.id, note);
    } catch (e) {
      toast.error("The note could not be saved", { description: describeError(e) });
      return;
    }
    setText("");
    onAdded();
  };
  return (
    <section className="meeting-notes">
      <h2>Notes · {session.title}</h2>
      {notes.length === 0 ? (
        <p>No notes on this one. Next time, click Your notes on the recording screen to write one down.</p>
      ) : (
        <ul>
          {notes.map((n, i) => (
            <li key={i}>
              <span className="line-time">{clockText(n.t)}</span> <span className="line-meta">You</span> <span>{n.text}</span>
            </li>
          ))}
        </ul>
      )}
      <div className="note-field">
        <input
          aria-label="Add a note"
          placeholder="Add a note"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.nativeEvent.isComposing) void add();
          }}
        />
        <button type="button" className="round-button" aria-label="Save the note" disabled={!text.trim()} onClick={() => void add()}>
          <ArrowUp size={16} aria-hidden="true" />
        </button>
      </div>
    </section>
  );
}
