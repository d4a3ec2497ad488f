// The sidebar's page-wide state: the meetings list, the meeting in view and the Record toggle.
import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";
import { errorText } from "../../lib/errorText";
import { invoke, listen } from "../../lib/ipc";
import { isForget, PAGE_COPIES_REQUEST } from "../../settings/privacy/pageCopies";
import { useRecordingState } from "./RecordingStateProvider";
import { AUTO_START_KEY } from "./sessionKeys";
import { usage } from "./usage";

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

/** The window event on which the home page starts a recording. */
export const START_FROM_SIDEBAR_EVENT = "start-recording-from-sidebar";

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

/** Back-end events after which the meetings list is read again. */
export const LIST_CHANGING_EVENTS = ["outcome-written", "import-complete"] as const;

const SidebarContext = createContext<SidebarValue | null>(null);

const text = (v: unknown): string => (typeof v === "string" ? v : v == null ? "" : String(v));

/** The answer of `api_get_meetings` as the sidebar lists it; entries without an id are left out. */
export function toSidebarMeetings(answer: unknown): SidebarMeeting[] {
  if (!Array.isArray(answer)) return [];
  const out: SidebarMeeting[] = [];
  for (const m of answer) {
    if (!m || typeof m !== "object") continue;
    const r = m as Record<string, unknown>;
    const id = text(r.id);
    if (id === "") continue;
    out.push({ id, title: text(r.title), created_at: text(r.createdAt ?? r.created_at) });
  }
  return out;
}


export function SidebarProvider({ children }: { children: ReactNode }) {
  const { isRecording } = useRecordingState();
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const [meetings, setMeetings] = useState<SidebarMeeting[]>([]);
  const [currentMeeting, setCurrentMeeting] = useState<CurrentMeeting>(NEW_CALL);
  const [isMeetingActive, setIsMeetingActive] = useState(false);

  // What Record acts on is the page the user sees: the values of the last commit, not of a
  // render still under way (a navigation renders as a transition, and input is handled between
  // its slices). Record on "/" while the home page has not been committed would go unheard.
  const latest = useRef({ isRecording, pathname, navigate });
  useLayoutEffect(() => {
    latest.current = { isRecording, pathname, navigate };
  });

  // Reads by the order they began: an older read answering after a newer one (one a removal's ask
  // to forget began) is dropped, so it never brings back a meeting the removal took.
  const reads = useRef(0);
  const taken = useRef(0);
  const refetchMeetings = useCallback(async () => {
    const read = ++reads.current;
    try {
      const answer = await invoke<unknown>("api_get_meetings");
      if (read < taken.current) return;
      taken.current = read;
      setMeetings(toSidebarMeetings(answer));
    } catch (e) {
      console.error("Error fetching meetings:", e);
    }
  }, []);

  useEffect(() => {
    let live = true;
    const read = ++reads.current;
    invoke<unknown>("api_get_meetings").then(
      (answer) => {
        usage.backendConnection(true);
        if (!live || read < taken.current) return;
        taken.current = read;
        setMeetings(toSidebarMeetings(answer));
      },
      (e) => {
        usage.backendConnection(false, errorText(e) || "Unknown error");
        console.error("Error fetching meetings:", e);
        if (live) setMeetings([]);
      },
    );
    return () => {
      live = false;
    };
  }, []);

  // A write-up names its meeting, and an import adds one, in the back end, whichever page started
  // it (or none did): the list follows those ends, or it keeps the old title and search misses it.
  useEffect(() => {
    let gone = false;
    const stops: (() => void)[] = [];
    for (const event of LIST_CHANGING_EVENTS) {
      listen(event, () => void refetchMeetings()).then(
        (stop) => (gone ? stop() : stops.push(stop)),
        (e) => console.warn(`[Sidebar] could not listen to "${event}":`, e),
      );
    }
    // Every removal of meetings asks the pages to forget them once their rows are gone: the list
    // is read again then, so that nothing of a removed meeting stays listed or found in the search.
    listen<unknown>(PAGE_COPIES_REQUEST, (e) => {
      if (isForget(e.payload)) void refetchMeetings();
    }).then(
      (stop) => (gone ? stop() : stops.push(stop)),
      (e) => console.warn(`[Sidebar] could not listen to "${PAGE_COPIES_REQUEST}":`, e),
    );
    return () => {
      gone = true;
      stops.splice(0).forEach((stop) => stop());
    };
  }, [refetchMeetings]);

  useEffect(() => {
    if (pathname === "/") setCurrentMeeting(NEW_CALL);
  }, [pathname]);

  const handleRecordingToggle = useCallback(() => {
    const { isRecording: recording, pathname: route, navigate: go } = latest.current;
    if (recording) return;
    if (route === "/") {
      window.dispatchEvent(new Event(START_FROM_SIDEBAR_EVENT));
    } else {
      window.sessionStorage.setItem(AUTO_START_KEY, "true");
      go("/");
    }
    usage.buttonClick("start_recording", "sidebar");
  }, []);

  const value = useMemo<SidebarValue>(
    () => ({
      meetings,
      setMeetings,
      refetchMeetings,
      currentMeeting,
      setCurrentMeeting,
      isMeetingActive,
      setIsMeetingActive,
      handleRecordingToggle,
    }),
    [meetings, refetchMeetings, currentMeeting, isMeetingActive, handleRecordingToggle],
  );
  return <SidebarContext.Provider value={value}>{children}</SidebarContext.Provider>;
}

export function useSidebar(): SidebarValue {
  const value = useContext(SidebarContext);
  if (!value) throw new Error("useSidebar must be used within SidebarProvider");
  return value;
}
