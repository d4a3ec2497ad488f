import { createContext, useContext, useMemo, useState, type ReactNode } from "react";

export interface SidebarMeeting {
  id: string;
  title: string;
  created_at: string;
}

export interface CurrentMeeting {
  id: string;
  title: string;
}

export const NEW_CALL: CurrentMeeting = { id: "intro-call", title: "+ New Call" };

export interface SidebarValue {
  meetings: SidebarMeeting[];
  setMeetings(m: SidebarMeeting[]): void;
  refetchMeetings(): Promise<void>;
  currentMeeting: CurrentMeeting;
  setCurrentMeeting(m: CurrentMeeting): void;
  /** Whether the current meeting is being recorded (the sidebar marks it). */
  isMeetingActive: boolean;
  setIsMeetingActive(active: boolean): void;
  handleRecordingToggle(): void;
}

const SidebarContext = createContext<SidebarValue | null>(null);

export function SidebarProvider({ children }: { children: ReactNode }) {
  const [meetings, setMeetings] = useState<SidebarMeeting[]>([]);
  const [currentMeeting, setCurrentMeeting] = useState<CurrentMeeting>(NEW_CALL);
  const [isMeetingActive, setIsMeetingActive] = useState(false);
  const value = useMemo<SidebarValue>(
    () => ({
      meetings,
      setMeetings,
      refetchMeetings: async () => {},
      currentMeeting,
      setCurrentMeeting,
      isMeetingActive,
      setIsMeetingActive,
      handleRecordingToggle: () => {},
    }),
    [meetings, currentMeeting, isMeetingActive],
  );
  return <SidebarContext.Provider value={value}>{children}</SidebarContext.Provider>;
}

export function useSidebar(): SidebarValue {
  const value = useContext(SidebarContext);
  if (!value) throw new Error("useSidebar must be used within SidebarProvider");
  return value;
}
