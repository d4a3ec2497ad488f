// The sidebar's list: the import row, the calendar-off banner, the running recording, then the
// groups with their sessions and coming events.
import { ChevronDown, ChevronRight } from "lucide-react";
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { Link, useLocation, useNavigate } from "react-router";
import { appleCalendarService, appleCalendarUsable, calendarConnectable, type CalendarSource } from "../calendar/calendarServices";
import { handoffFromEvent, setPendingCalendarTarget } from "../home/calendarTarget";
import { ImportRow } from "../import/ImportRow";
import { invoke } from "../lib/ipc";
import { useRecordingState } from "../recording/state/RecordingStateProvider";
import { useSidebar } from "../recording/state/SidebarProvider";
import { isStopping } from "../recording/state/stateRules";
import { useRecordingClock } from "../shell/clock";
import type { HomeItem } from "./homeItems";
import { useIosHome } from "./IosHomeProvider";
import { deviceNoun } from "../shell/device";
import { WINDOW_FROM, useScrollView, windowRange } from "./windowing";

export const CALENDAR_OFF_DISMISSED_KEY = "brisel.home.calendarOffDismissed";

/** "mm:ss" with the minutes unbounded. */
export function elapsedText(seconds: number): string {
  const s = Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0;
  return `${String(Math.floor(s / 60)).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
}

/**
 * Whether the banner's calendar is off: neither Google nor Microsoft connected and the Mac's
 * calendar not usable. Null (banner hidden) while unknown or when a connection status cannot be read.
 */
export async function calendarIsOff(): Promise<boolean | null> {
  try {
    const [google, microsoft, apple] = await Promise.all([
      invoke<unknown>("api_get_calendar_connection_status"),
      invoke<unknown>("api_get_microsoft_calendar_connection_status"),
      appleCalendarService.status(),
    ]);
    return !google && !microsoft && !appleCalendarUsable(apple);
  } catch {
    return null;
  }
}

function CalendarOffBanner() {
  const navigate = useNavigate();
  const [dismissed, setDismissed] = useState(() => {
    try {
      return window.localStorage.getItem(CALENDAR_OFF_DISMISSED_KEY) === "1";
    } catch {
      return false;
    }
  });
  const [off, setOff] = useState<boolean | null>(null);
  const [connectable, setConnectable] = useState(true);
  useEffect(() => {
    if (dismissed) return;
    let live = true;
    void calendarIsOff().then((v) => live && setOff(v));
    void calendarConnectable().then((v) => live && setConnectable(v));
    return () => {
      live = false;
    };
  }, [dismissed]);
  if (dismissed || off !== true) return null;
  const dismiss = () => {
    try {
      window.localStorage.setItem(CALENDAR_OFF_DISMISSED_KEY, "1");
    } catch {
      /* the banner still goes for this page load */
    }
    setDismissed(true);
  };
  return (
    <section className="calendar-off glass" aria-label="Your calendar is off.">
      <p className="eyebrow">Today</p>
      <p className="calendar-off-title">Your calendar is off.</p>
      {connectable ? (
        <p className="calendar-off-body">Turn it on to see today’s meetings and get a reminder before they start. Events stay on this {deviceNoun()}.</p>
      ) : (
        // Nothing to turn on: the page says so rather than leading to a Connect that can only fail.
        <p className="calendar-off-body">Calendars aren't available in this version of Brisel, so today’s meetings don't show here.</p>
      )}
      <div className="calendar-off-actions">
        {connectable && (
          <button type="button" className="pill-button" onClick={() => navigate("/settings/calendar")}>
            Turn on Calendar
          </button>
        )}
        <button type="button" className="text-button" onClick={dismiss}>
          Not now
        </button>
      </div>
    </section>
  );
}

/** The running recording, or while its stop waits, that it is being saved (its length then holds). */
export function RecordingRow() {
  const state = useRecordingState();
  const seconds = useRecordingClock(state.clock);
  if (isStopping(state)) {
    return (
      <Link className="session-row recording-row" to="/" data-recording-row="saving">
        <span className="spinner" aria-hidden="true" />
        <span>Saving the meeting…</span>
      </Link>
    );
  }
  if (!state.isRecording) return null;
  return (
    <Link className="session-row recording-row" to="/" data-recording-row="recording">
      <span className="dock-dot" data-paused={state.isPaused} data-pulse={!state.isPaused} aria-hidden="true" />
      <span>{state.isPaused ? "Paused" : "Recording"} · live</span>
      <span className="mono session-when">{elapsedText(seconds)}</span>
    </Link>
  );
}

/** The fixed height of each kind of row in a windowed list (the stylesheet's `.session-list.windowed` rules hold them). */
export const ROW_HEIGHTS: Record<HomeItem["kind"], number> = { group: 34, session: 40, upcoming: 46 };

function Item({ item, openId, style }: { item: HomeItem; openId: string | null; style?: CSSProperties }) {
  const home = useIosHome();
  const { handleRecordingToggle } = useSidebar();
  const { isRecording } = useRecordingState();
  switch (item.kind) {
    case "group": {
      const label = (
        <>
          <span>{item.label}</span>
          {item.count !== null && <span className="group-count">{item.count}</span>}
          {item.foldable && (item.folded ? <ChevronRight size={12} aria-hidden="true" /> : <ChevronDown size={12} aria-hidden="true" />)}
        </>
      );
      return (
        <li className="group-label" data-group={item.key} style={style}>
          {item.foldable ? (
            <button type="button" className="group-toggle" aria-expanded={!item.folded} onClick={() => home.toggleGroup(item.key)}>
              {label}
            </button>
          ) : (
            label
          )}
        </li>
      );
    }
    case "upcoming":
      return (
        <li className="upcoming-row" data-upcoming={item.event.key} style={style}>
          <span className="mono session-when">{item.time}</span>
          <span className="upcoming-title">{item.event.title}</span>
          {item.soon && !isRecording && (
            <button
              type="button"
              className="pill-button"
              onClick={() => {
                const e = item.event;
                // An unknown source is dropped by the hand-off, which then links no event.
                const source = (e.source ?? "") as CalendarSource;
                setPendingCalendarTarget(handoffFromEvent({ id: e.id ?? "", source, summary: e.title, start: e.start.toISOString(), attendees: e.attendees }));
                handleRecordingToggle();
              }}
            >
              Record
            </button>
          )}
        </li>
      );
    case "session": {
      const s = item.session;
      return (
        <li style={style}>
          <Link className="session-row" to={`/meeting-details?id=${encodeURIComponent(s.id)}`} aria-current={openId === s.id ? "page" : undefined} data-session={s.id}>
            <span className="session-title">
              {s.title || "Untitled meeting"}
              {item.unfinished && <span className="session-mark"> · unfinished</span>}
            </span>
            {item.fromWatch && <span className="badge">Watch</span>}
            <span className="session-when">{item.when}</span>
          </Link>
        </li>
      );
    }
  }
}

export function SessionsList() {
  const { items, loaded } = useIosHome();
  const location = useLocation();
  const openId = location.pathname === "/meeting-details" ? new URLSearchParams(location.search).get("id") : null;
  return (
    <>
      <ImportRow />
      <CalendarOffBanner />
      <RecordingRow />
      {loaded && items.length === 0 ? (
        <p className="sidebar-empty">No meetings yet.</p>
      ) : items.length > WINDOW_FROM ? (
        <WindowedList items={items} openId={openId} />
      ) : (
        <ul className="session-list">
          {items.map((item) => (
            <Item key={item.key} item={item} openId={openId} />
          ))}
        </ul>
      )}
    </>
  );
}

/** A long list: only the rows near the view are drawn, between two spaces that keep its length. */
function WindowedList({ items, openId }: { items: HomeItem[]; openId: string | null }) {
  const list = useRef<HTMLUListElement>(null);
  const view = useScrollView(list, true);
  const heights = items.map((item) => ROW_HEIGHTS[item.kind]);
  const range = windowRange(heights, view.top, view.height);
  return (
    <ul className="session-list windowed" ref={list} data-rows={items.length}>
      {range.before > 0 && <li className="list-space" aria-hidden="true" style={{ height: range.before }} />}
      {items.slice(range.start, range.end).map((item, i) => (
        <Item key={item.key} item={item} openId={openId} style={{ height: heights[range.start + i] }} />
      ))}
      {range.after > 0 && <li className="list-space" aria-hidden="true" style={{ height: range.after }} />}
    </ul>
  );
}
