// The sessions list's page-wide state: the timeline's sessions, the coming calendar events, the
// groups' fold state, the search query and the speech-model downloads in flight. On the desktop it
// serves the sidebar; pages read it too (the home page's download card).
import { createContext, useCallback, useContext, useEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import { upcomingEvents } from "../calendar/upcomingEvents";
import { CALENDAR_CHANGED_EVENT } from "../calendar/calendarServices";
import { useIpcEvent } from "../home/useIpcEvent";
import { isForget, PAGE_COPIES_REQUEST, READ_AGAIN_AFTER_REMOVAL_MS } from "../settings/privacy/pageCopies";
import { useSidebar } from "../recording/state/SidebarProvider";
import { useSidebarSearch } from "../shell/SidebarSearch";
import {
  buildHomeItems,
  downloadSummaryReducer,
  loadHomeUiPrefs,
  saveHomeUiPrefs,
  slowestDownload,
  toHomeEvents,
  toggleUnfolded,
  type DownloadSummaryEntry,
  type Engine,
  type HomeEvent,
  type HomeItem,
  type HomeUiPrefs,
} from "./homeItems";
import { sessionService, type TimelineSession } from "./sessionService";

/** How often "now" moves on (and a session being written up is read again). */
export const NOW_TICK_MS = 30_000;
/** How many coming events the list asks the calendars for. */
export const UPCOMING_LIMIT = 20;

export interface IosHomeValue {
  items: HomeItem[];
  sessions: TimelineSession[];
  loaded: boolean;
  toggleGroup(key: string): void;
  search: string | null;
  setSearch(query: string | null): void;
  download: DownloadSummaryEntry | null;
  refresh(): Promise<void>;
  /**
   * A removal has taken meetings out of the library since `sessions` was read, and they are being
   * read again: nothing of the sessions held may open until then.
   */
  behind: boolean;
  /**
   * How many removals' asks to forget the sessions' last read began after. An answer read from the
   * library before a removal is older than the library whatever the sessions read since say (a
   * library read before its meetings were saved reads the same once they are all removed): it is
   * asked again once this moves on.
   */
  removalsRead: number;
}

const IosHomeContext = createContext<IosHomeValue | null>(null);

const localStore = () => window.localStorage;

/** Calls `fn` whenever the document becomes visible. */
function useWhenVisible(fn: () => void): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    const on = () => {
      if (document.visibilityState === "visible") latest.current();
    };
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);
}

export function IosHomeProvider({ children }: { children: ReactNode }) {
  const { meetings } = useSidebar();
  const searchState = useSidebarSearch();
  const [sessions, setSessions] = useState<TimelineSession[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [events, setEvents] = useState<HomeEvent[]>([]);
  const [now, setNow] = useState(() => new Date());
  const [prefs, setPrefs] = useState<HomeUiPrefs>(() => loadHomeUiPrefs(localStore()));
  const [downloads, dispatch] = useReducer(downloadSummaryReducer, {});
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // The removals asked so far (each ask to forget), and the sessions last taken, as text: a read
  // that finds the library as it was keeps the sessions held, so nothing is searched again for it.
  const removals = useRef(0);
  const [removalsRead, setRemovalsRead] = useState(0);
  const [behind, setBehind] = useState(false);
  const held = useRef<string | null>(null);
  // Reads by the order they began: only the newest begun so far is taken, and none begun before the
  // last removal's ask, so an older read answering late never brings back what a removal took.
  const reads = useRef(0);
  const taken = useRef(0);
  const retry = useRef<ReturnType<typeof setTimeout> | null>(null);
  const refresh = useCallback(async () => {
    const after = removals.current;
    const read = ++reads.current;
    try {
      const answer = await sessionService.getTimeline();
      if (!live.current) return;
      if (read < taken.current || after !== removals.current) return;
      taken.current = read;
      const list = Array.isArray(answer) ? answer : [];
      const text = JSON.stringify(list);
      if (text !== held.current) {
        held.current = text;
        setSessions(list);
      }
      // Only a read begun after the last removal's ask holds the library without what it took. One
      // that failed leaves the sessions behind: a removed meeting's row stays shut until a read comes.
      if (after === removals.current) {
        setBehind(false);
        setRemovalsRead(after);
      }
    } catch (e) {
      console.error("[IosHome] Failed to load sessions:", e);
      // Behind a removal, the search stays shut until a read comes: it is tried again shortly,
      // rather than waiting for the next change or for the window to be shown again.
      if (live.current && after === removals.current && after !== 0 && retry.current === null) {
        retry.current = setTimeout(() => {
          retry.current = null;
          void refreshRef.current();
        }, READ_AGAIN_AFTER_REMOVAL_MS);
      }
    } finally {
      if (live.current) setLoaded(true);
    }
  }, []);
  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  useEffect(
    () => () => {
      if (retry.current !== null) clearTimeout(retry.current);
    },
    [],
  );

  const readEvents = useCallback(async () => {
    try {
      const list = await upcomingEvents(UPCOMING_LIMIT);
      if (live.current) setEvents(toHomeEvents(list.slice(0, UPCOMING_LIMIT)));
    } catch (e) {
      console.error("[IosHome] Failed to load upcoming events:", e);
    }
  }, []);

  // On mount and whenever the sidebar's meetings list changes (a save, a removal, an import).
  useEffect(() => {
    void refresh();
  }, [meetings, refresh]);
  // A removal's ask to forget comes once the meetings' rows are gone: from then on the sessions held
  // are older than the library, and they are read again at once, beside the sidebar's own list.
  useIpcEvent<unknown>(PAGE_COPIES_REQUEST, (asked) => {
    if (!isForget(asked)) return;
    removals.current += 1;
    setBehind(true);
    void refresh();
  });
  useEffect(() => {
    void readEvents();
    const changed = () => void readEvents();
    window.addEventListener(CALENDAR_CHANGED_EVENT, changed);
    return () => window.removeEventListener(CALENDAR_CHANGED_EVENT, changed);
  }, [readEvents]);
  useWhenVisible(() => {
    void refresh();
    void readEvents();
  });

  const writing = sessions.some((s) => s.status === "writing");
  const writingRef = useRef(writing);
  writingRef.current = writing;
  useEffect(() => {
    const timer = setInterval(() => {
      setNow(new Date());
      if (writingRef.current) void refresh();
    }, NOW_TICK_MS);
    return () => clearInterval(timer);
  }, [refresh]);

  const progress = (engine: Engine) => (p: { modelName?: unknown; progress?: unknown; status?: unknown } | null) => {
    if (typeof p?.modelName === "string") dispatch({ type: "progress", engine, model: p.modelName, progress: p.progress, status: p.status });
  };
  const end = (engine: Engine) => (p: { modelName?: unknown } | null) => dispatch({ type: "end", engine, model: p?.modelName });
  useIpcEvent("model-download-progress", progress("whisper"));
  useIpcEvent("model-download-complete", end("whisper"));
  useIpcEvent("model-download-error", end("whisper"));
  useIpcEvent("model-download-cancelled", end("whisper"));
  useIpcEvent("parakeet-model-download-progress", progress("parakeet"));
  useIpcEvent("parakeet-model-download-complete", end("parakeet"));
  useIpcEvent("parakeet-model-download-error", end("parakeet"));

  const toggleGroup = useCallback((key: string) => {
    setPrefs((p) => {
      const next = toggleUnfolded(p, key);
      saveHomeUiPrefs(localStore(), next);
      return next;
    });
  }, []);

  const { query, setQuery, openSearch, closeSearch } = searchState;
  const setSearch = useCallback(
    (q: string | null) => {
      if (q === null) closeSearch();
      else if (query === null) {
        openSearch();
        setQuery(q);
      } else setQuery(q);
    },
    [query, setQuery, openSearch, closeSearch],
  );

  const items = useMemo(() => buildHomeItems(sessions, events, now, prefs.unfolded), [sessions, events, now, prefs.unfolded]);
  const download = useMemo(() => slowestDownload(downloads), [downloads]);
  const value = useMemo<IosHomeValue>(
    () => ({ items, sessions, loaded, toggleGroup, search: query, setSearch, download, refresh, behind, removalsRead }),
    [items, sessions, loaded, toggleGroup, query, setSearch, download, refresh, behind, removalsRead],
  );
  return <IosHomeContext.Provider value={value}>{children}</IosHomeContext.Provider>;
}

export function useIosHome(): IosHomeValue {
  const value = useContext(IosHomeContext);
  if (!value) throw new Error("useIosHome must be used within IosHomeProvider");
  return value;
}
