import { createContext, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import type { LiveLine } from "./transcriptBuffer";

export interface TranscriptsValue {
  transcripts: readonly LiveLine[];
  /** The current lines at call time. */
  transcriptsRef: { readonly current: readonly LiveLine[] };
  flushBuffer(): readonly LiveLine[];
  meetingTitle: string;
  setMeetingTitle(title: string): void;
  clearTranscripts(): void;
  currentMeetingId: string | null;
  markMeetingAsSaved(): Promise<void>;
}

const TranscriptContext = createContext<TranscriptsValue | null>(null);

export function TranscriptProvider({ children }: { children: ReactNode }) {
  const [transcripts, setTranscripts] = useState<readonly LiveLine[]>([]);
  const [meetingTitle, setMeetingTitle] = useState("+ New Call");
  const ref = useRef<readonly LiveLine[]>([]);
  ref.current = transcripts;
  const value = useMemo<TranscriptsValue>(
    () => ({
      transcripts,
      transcriptsRef: ref,
      flushBuffer: () => ref.current,
      meetingTitle,
      setMeetingTitle,
      clearTranscripts: () => setTranscripts([]),
      currentMeetingId: null,
      markMeetingAsSaved: async () => {},
    }),
    [transcripts, meetingTitle],
  );
  return <TranscriptContext.Provider value={value}>{children}</TranscriptContext.Provider>;
}

export function useTranscripts(): TranscriptsValue {
  const value = useContext(TranscriptContext);
  if (!value) throw new Error("useTranscripts must be used within TranscriptProvider");
  return value;
}
