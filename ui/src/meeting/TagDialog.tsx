// The tag dialog: one tag per meeting, from the known ones or a new one, and what the tag sends.
import { useState } from "react";
import { toast } from "sonner";
import { describeError } from "../lib/errorText";
import { sessionService } from "../sessions/sessionService";
import { AdaptiveSheet } from "../shell/AdaptiveSheet";
import { Button } from "../shell/kit/Button";
import type { MeetingSession } from "./session";

interface TagDialogProps {
  open: boolean;
  session: MeetingSession;
  tags: string[];
  destinations: unknown[];
  onClose(): void;
  onChanged(): void;
}

/** What happens to a tagged meeting's outcome: a destination's automatic send, or nothing. */
export function tagNote(tag: string, destinations: unknown[]): string {
  const rule = destinations.find(
    (d): d is { name: string; auto_tag: string } =>
      !!d && typeof d === "object" && typeof (d as { auto_tag?: unknown }).auto_tag === "string" && (d as { auto_tag: string }).auto_tag.toLowerCase() === tag.toLowerCase(),
  );
  if (rule) return `${tag} sends its outcome to ${rule.name} on its own. Change that under Settings › Destinations.`;
  return `Nothing is sent for ${tag} unless you click Send. A new tag starts with no rule.`;
}

export function TagDialog({ open, session, tags, destinations, onClose, onChanged }: TagDialogProps) {
  const [text, setText] = useState("");
  const current = session.tag ?? null;
  const set = async (tag: string | null) => {
    try {
      await sessionService.setMeetingTag(session.id, tag);
    } catch (e) {
      toast.error(describeError(e));
      return;
    }
    setText("");
    onChanged();
  };
  const addTyped = () => {
    const tag = text.trim();
    if (tag) void set(tag);
  };
  return (
    <AdaptiveSheet title={`Tag “${session.title}”`} open={open} onClose={onClose} width={440}>
      <div className="chips">
        {tags.map((t) => {
          const pressed = !!current && t.toLowerCase() === current.toLowerCase();
          return (
            <button key={t} type="button" className="chip" aria-pressed={pressed} onClick={() => void set(pressed ? null : t)}>
              {t}
            </button>
          );
        })}
      </div>
      <div className="tag-field">
        <input
          aria-label="New tag"
          placeholder="New tag, e.g. Hiring"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && addTyped()}
        />
        <Button onClick={addTyped}>Add</Button>
      </div>
      {current && <p className="sheet-description">{tagNote(current, destinations)}</p>}
    </AdaptiveSheet>
  );
}
