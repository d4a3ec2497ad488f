import { useEffect, useRef, useState } from "react";
import { invoke } from "../lib/ipc";
import type { LiveLine } from "../recording/transcript/transcriptBuffer";
import { addHeardLanguage } from "./recordingScreenText";

/**
 * The languages heard so far (at most three). With a specific page-wide language that language
 * alone; otherwise each final line is sent once to the language detector.
 */
export function useHeardLanguages(lines: readonly LiveLine[], selectedLanguage: string): readonly string[] {
  const specific = selectedLanguage !== "auto" && selectedLanguage !== "auto-translate" && selectedLanguage !== "";
  const [heard, setHeard] = useState<readonly string[]>([]);
  const asked = useRef(new Set<string>());

  useEffect(() => {
    if (lines.length === 0) {
      asked.current.clear();
      setHeard([]);
      return;
    }
    if (specific) return;
    for (const line of lines) {
      if (line.is_partial || asked.current.has(line.id) || !line.text.trim()) continue;
      asked.current.add(line.id);
      invoke<{ language?: string | null }>("api_detect_transcript_summary_language", { transcriptTexts: [line.text] }).then(
        (r) => setHeard((h) => addHeardLanguage(h, r?.language)),
        (e) => console.error("[RecordingScreen] language detection failed:", e),
      );
    }
  }, [lines, specific]);

  return specific ? [selectedLanguage] : heard;
}
