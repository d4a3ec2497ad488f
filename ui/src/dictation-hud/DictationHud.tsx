// The dictation status window's page: a thin bar at rest that grows into a start button and a
// language button under the pointer, a pill with a level meter while the user dictates, and a
// badge mirroring a meeting recording. It tells the back end which part of the window takes
// clicks, and lets every other click pass through.
import { CheckCircle2, Globe, Loader2, Mic, Video, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type MouseEvent } from "react";
import { invoke, listen } from "../lib/ipc";
import "./hud.css";
import {
  BADGE_LABELS,
  COMPLETE_CLEAR_MS,
  FLASH_MS,
  LANGUAGE_KEY,
  badgeVisible,
  barHeight,
  barValues,
  isDictationState,
  isListening,
  languageOptions,
  readFailure,
  cornerRadius,
  nextLevel,
  paints,
  type DictationFailure,
  type DictationState,
  type PaintedPart,
  type MeetingState,
} from "./hudModel";

const quiet = (cmd: string, args?: Record<string, unknown>) => void invoke(cmd, args).catch(() => {});

/** Listens to `event` while mounted; the handler may change between renders. */
function useEvent<T>(event: string, handler: (payload: T) => void, active = true) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!active) return;
    let stop: (() => void) | null = null;
    let live = true;
    listen<T>(event, (e) => live && latest.current(e.payload)).then(
      (un) => (live ? (stop = un) : un()),
      () => {},
    );
    return () => {
      live = false;
      stop?.();
    };
  }, [event, active]);
}

function useMeetingBadge() {
  const [meeting, setMeeting] = useState<MeetingState>(null);
  const [flash, setFlash] = useState(false);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const clear = () => {
    timers.current.forEach(clearTimeout);
    timers.current = [];
  };
  const change = useCallback((next: Exclude<MeetingState, null>) => {
    // A new state cancels both timers of the previous one.
    clear();
    setMeeting(next);
    setFlash(true);
    timers.current.push(setTimeout(() => setFlash(false), FLASH_MS));
    if (next === "complete") {
      timers.current.push(
        setTimeout(() => {
          setMeeting(null);
          quiet("set_meeting_hud_active", { active: false });
        }, COMPLETE_CLEAR_MS),
      );
    }
  }, []);
  useEffect(() => clear, []);
  useEvent("recording-started", () => {
    change("recording");
    quiet("set_meeting_hud_active", { active: true });
  });
  useEvent("recording-shutdown-progress", () => change("finalizing"));
  useEvent("recording-stopped", () => change("complete"));
  return { meeting, flash };
}

function useLanguage() {
  const [language, setLanguage] = useState("en");
  const [defaultLanguage, setDefaultLanguage] = useState("");
  const [quickSelect, setQuickSelect] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    invoke<{ default_language?: string; quick_select_languages?: string[] }>("get_transcript_language_preferences").then(
      (p) => {
        if (!live) return;
        const fallback = typeof p?.default_language === "string" ? p.default_language : "";
        setDefaultLanguage(fallback);
        setQuickSelect(Array.isArray(p?.quick_select_languages) ? p.quick_select_languages : []);
        // The back end keeps the dictation language in memory only: the page's choice wins.
        const stored = localStorage.getItem(LANGUAGE_KEY);
        const chosen = stored ? stored : fallback;
        setLanguage(chosen);
        quiet("set_dictation_language", { language: chosen });
      },
      (e) => console.error("Failed to load dictation language preferences:", e),
    );
    return () => {
      live = false;
    };
  }, []);
  useEvent<string>("dictation-language-changed", (code) => typeof code === "string" && setLanguage(code));
  useEvent<string>("transcript-default-language-changed", (code) => typeof code === "string" && setDefaultLanguage(code));
  useEvent<string[]>("transcript-quick-select-languages-changed", (codes) => Array.isArray(codes) && setQuickSelect(codes));
  const choose = (code: string) => {
    setLanguage(code);
    localStorage.setItem(LANGUAGE_KEY, code);
    quiet("set_dictation_language", { language: code });
  };
  return { language, options: languageOptions(defaultLanguage, quickSelect), choose };
}

function useLevel(listening: boolean) {
  const [level, setLevel] = useState(0);
  useEvent<{ peak?: number; rms?: number }>(
    "dictation-audio-level",
    (p) => setLevel((prev) => nextLevel(prev, Number(p?.peak) || 0, Number(p?.rms) || 0)),
    listening,
  );
  useEffect(() => {
    if (!listening) setLevel(0);
  }, [listening]);
  return level;
}

/**
 * The parts of the panel that paint a background (the pill, the buttons, the badge, the language
 * menu's entries), each clipped to the boxes that clip it. A part's own children paint inside it.
 * Without a compositing manager the desktop shows only these, so no clear pixel of the window
 * shows as a box around them.
 */
function paintedOutline(root: HTMLElement): PaintedPart[] {
  const parts: PaintedPart[] = [];
  const visit = (el: Element, clip: DOMRect | null) => {
    const style = getComputedStyle(el);
    const box = el.getBoundingClientRect();
    const left = Math.max(box.left, clip?.left ?? -Infinity);
    const top = Math.max(box.top, clip?.top ?? -Infinity);
    const right = Math.min(box.right, clip?.right ?? Infinity);
    const bottom = Math.min(box.bottom, clip?.bottom ?? Infinity);
    if (paints(style.backgroundColor) && style.visibility !== "hidden" && Number(style.opacity) !== 0) {
      if (right > left && bottom > top) {
        parts.push({ x: left, y: top, width: right - left, height: bottom - top, radius: cornerRadius(style.borderTopLeftRadius, box.width, box.height) });
      }
      return;
    }
    const clips = style.overflow !== "visible" && el !== root;
    const inner = clips ? new DOMRect(left, top, Math.max(0, right - left), Math.max(0, bottom - top)) : clip;
    for (const child of el.children) visit(child, inner);
  };
  visit(root, null);
  return parts;
}

/** Reports the interactive container's rectangle and what it paints while it is shown, and pass-through when it goes. */
function useHotRect(layout: string) {
  const ref = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const send = () => {
      const r = el.getBoundingClientRect();
      quiet("set_dictation_hud_hot_rect", { x: r.x, y: r.y, width: r.width, height: r.height, outline: paintedOutline(el) });
    };
    send();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(send);
    observer?.observe(el);
    // A part that changes shape without the panel changing size (a button growing into a circle
    // while the pointer rests on it) is sent again once its transition ends.
    el.addEventListener("transitionend", send);
    return () => {
      observer?.disconnect();
      el.removeEventListener("transitionend", send);
      quiet("set_dictation_hud_passthrough", { passthrough: true });
    };
  }, [layout]);
  return ref;
}

function MeetingBadge({ meeting, visible }: { meeting: MeetingState; visible: boolean }) {
  if (!meeting) return null;
  const icon = meeting === "recording" ? <Video size={14} /> : meeting === "finalizing" ? <Loader2 size={14} className="spin" /> : <CheckCircle2 size={14} />;
  return (
    <span className={`hud-badge is-${meeting}${visible ? " is-visible" : ""}`} role="status" aria-label={BADGE_LABELS[meeting]} aria-hidden={!visible}>
      {visible && icon}
    </span>
  );
}

export function DictationHud() {
  const [state, setState] = useState<DictationState>("idle");
  const [hovered, setHovered] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [alwaysShow, setAlwaysShow] = useState(false);
  const [failure, setFailure] = useState<DictationFailure | null>(null);
  const listening = isListening(state);
  const level = useLevel(listening);
  const { meeting, flash } = useMeetingBadge();
  const { language, options, choose } = useLanguage();
  // Each layout is an element of its own, whose area and outline are sent afresh.
  const layout = state === "idle" || state === "holding" || state === "error" ? state : "active";
  const container = useHotRect(layout);

  useEvent<string>("dictation-hud-state", (s) => {
    if (isDictationState(s)) setState(s);
  });
  // The words come just before the "error" state.
  useEvent<unknown>("dictation-failure", (payload) => setFailure(readFailure(payload)));
  useEvent<boolean>("always-show-hud-changed", (on) => setAlwaysShow(on === true));
  useEffect(() => {
    invoke<{ always_show_hud?: boolean }>("get_app_preferences").then(
      (p) => setAlwaysShow(p?.always_show_hud === true),
      (e) => console.error("Failed to load app preferences:", e),
    );
  }, []);

  const leave = () => {
    setHovered(false);
    setMenuOpen(false);
    quiet("set_dictation_hud_passthrough", { passthrough: true });
  };
  const hover = { onMouseEnter: () => setHovered(true), onMouseLeave: leave };
  const badge = <MeetingBadge meeting={meeting} visible={badgeVisible(meeting, flash, hovered, state, alwaysShow)} />;

  if (layout === "idle") {
    return (
      <div className="hud-root">
        <div key="idle" ref={container} className={`hud-idle${hovered ? " is-hovered" : ""}`} {...hover}>
          <div className={`hud-menu${menuOpen ? " is-open" : ""}`} role="menu" aria-hidden={!menuOpen}>
            {menuOpen &&
              options.map((o) => (
                <button
                  key={o.code}
                  type="button"
                  role="menuitemradio"
                  aria-checked={o.code === language}
                  className="hud-pill"
                  onClick={() => {
                    choose(o.code);
                    setMenuOpen(false);
                  }}
                >
                  {o.name}
                  {o.code === language && " ✓"}
                </button>
              ))}
          </div>
          <div className="hud-row">
            <button type="button" className="hud-language" aria-label="Change dictation language" aria-expanded={menuOpen} onClick={() => setMenuOpen((o) => !o)}>
              {hovered && (language === "auto" ? <Globe size={14} /> : <span className="hud-code">{language}</span>)}
            </button>
            <button type="button" className="hud-start" aria-label="Start dictation" onClick={() => state === "idle" && quiet("start_dictation_from_hud")}>
              {hovered && <Mic size={14} />}
            </button>
            {badge}
          </div>
        </div>
      </div>
    );
  }

  const stop = (e: MouseEvent) => {
    if (!listening) return;
    e.stopPropagation();
    quiet("stop_dictation_from_hud");
  };
  if (state === "error") {
    return (
      <div className="hud-root">
        <div key="error" ref={container} className="hud-told" role="alert" {...hover}>
          <p className="hud-told-title">{failure?.title ?? "Dictation didn't work"}</p>
          {failure?.body && <p className="hud-told-body">{failure.body}</p>}
        </div>
      </div>
    );
  }
  if (state === "holding") {
    return (
      <div className="hud-root">
        <div key="holding" ref={container} className="hud-active" role="status" {...hover}>
          <Mic size={14} aria-hidden="true" />
          <span>Hold…</span>
          {badge}
        </div>
      </div>
    );
  }
  return (
    <div className="hud-root">
      <div key="active" ref={container} className="hud-active" onClick={stop} {...hover}>
        {state === "transcribing" ? (
          <>
            <span className="hud-dot" aria-hidden="true" />
            <span>Transcribing…</span>
          </>
        ) : (
          <>
            <Mic size={14} aria-hidden="true" />
            <span className="hud-bars" aria-hidden="true">
              {barValues(level).map((v, i) => (
                <span key={i} className="hud-bar" style={{ height: barHeight(v), width: 4 }} />
              ))}
            </span>
            {state === "listening-handsfree" && <span>Hands-free</span>}
            <button type="button" className="hud-stop" aria-label="Stop dictation" onClick={stop}>
              <X size={12} />
            </button>
          </>
        )}
        {badge}
      </div>
    </div>
  );
}
