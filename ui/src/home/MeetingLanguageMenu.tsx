import { useEffect, useRef, useState } from "react";
import { invoke } from "../lib/ipc";
import { deviceNoun } from "../shell/device";
import { meetingLanguageStore, useMeetingLanguage } from "./meetingLanguage";
import { MEETING_LANGUAGE_FOOTER, meetingLanguageChoices, meetingLanguageLabel, type MeetingLanguage } from "./recordingScreenText";

/** Sets the meeting language at once and tells the back end; a refusal puts the earlier choice back. */
export async function chooseMeetingLanguage(language: MeetingLanguage): Promise<void> {
  const before = meetingLanguageStore.get();
  meetingLanguageStore.set(language);
  try {
    await invoke("set_recording_language", { language });
  } catch (e) {
    console.error("[RecordingScreen] set_recording_language failed:", e);
    meetingLanguageStore.set(before);
  }
}

export function MeetingLanguageMenu({ heard, cloud }: { heard: readonly string[]; cloud: boolean }) {
  const choice = useMeetingLanguage();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    const onPointer = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("pointerdown", onPointer);
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("pointerdown", onPointer);
    };
  }, [open]);

  return (
    <div className="language-menu" ref={root}>
      <button type="button" className="language-button" aria-label="Meeting language" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {meetingLanguageLabel(choice, heard, cloud, deviceNoun())}
      </button>
      {open && (
        <div className="language-popover" role="menu" aria-label="Language of this meeting">
          <p className="language-title">Language of this meeting</p>
          {meetingLanguageChoices(heard).map((c) => (
            <button
              key={c.id}
              type="button"
              role="menuitemradio"
              aria-checked={c.id === choice}
              className="language-choice"
              onClick={() => {
                setOpen(false);
                void chooseMeetingLanguage(c.id);
              }}
            >
              <span className="language-choice-label">{c.label}</span>
              <span className="language-choice-sub">{c.subLine}</span>
              {c.id === choice && <span className="language-on">On</span>}
            </button>
          ))}
          <p className="language-footer">{MEETING_LANGUAGE_FOOTER}</p>
        </div>
      )}
    </div>
  );
}
