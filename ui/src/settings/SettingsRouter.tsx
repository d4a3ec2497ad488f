// The settings view: one component for every settings route. The route picks the first page;
// after that the user moves between tabs inside the view and the route stays as it was. The
// content column is keyed by the page so that each visit mounts the page afresh and it reads its
// values again.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { appleCalendarUsable, type AppleCalendarStatus } from "../calendar/calendarServices";
import { outcomeLanguageLabel } from "../config/outcomeLanguages";
import { invoke } from "../lib/ipc";
import { DESTINATIONS_CHANGED_EVENT } from "../sessions/webhookService";
import { deviceKind, deviceNoun, SYSTEM_NAME } from "../shell/device";
import { useTheme } from "../theme/ThemeProvider";
import { GeneralTab } from "./GeneralTab";
import "./settings.css";
import { BackLink, SettingsPage } from "./kit";
import { LanguagePage, readPinnedLanguage } from "./LanguagePage";
import { ComputerTab } from "./computer/ComputerTab";
import { CloudTab } from "./cloud/CloudTab";
import { ProcessOnPage } from "./cloud/ProcessOnPage";
import { SendToTab } from "./destinations/SendToTab";
import { MeetingsTab } from "./MeetingsTab";
import { NotificationsTab } from "./NotificationsTab";
import { ErasePage } from "./privacy/ErasePage";
import { PrivacyTab } from "./privacy/PrivacyTab";
import { RecordPage } from "./privacy/RecordPage";
import { AFTER_WIPE_KEY } from "./privacy/WipeDialog";
import { SettingsNavContext, type SettingsNav } from "./settingsNav";

export { useSettingsNav } from "./settingsNav";
import {
  SETTINGS_SECTIONS,
  breadcrumb,
  calendarSummary,
  destinationsSummary,
  escapeClosesSettings,
  footerSentence,
  isVisible,
  pageLabel,
  parentOf,
  resolveSettingsPage,
  retentionSummary,
  settingsFlags,
  tabOf,
  themeSummary,
  visibleTabs,
  type PageKey,
  type ProcessingRecord,
  type TabKey,
} from "./settingsModel";

export interface SettingsSummaries {
  tabs: Partial<Record<TabKey, string>>;
  outcomeLanguage: string;
  processOn: string;
  record: ProcessingRecord | null;
}

const quiet = <T,>(cmd: string): Promise<T | null> => invoke<T>(cmd).catch(() => null);

/** The navigation's summaries, read once per page load; a failed read shows nothing. */
export function useSettingsSummaries(): SettingsSummaries {
  const { preference } = useTheme();
  const [loaded, setLoaded] = useState<Omit<SettingsSummaries, "outcomeLanguage"> & { general?: string }>({ tabs: {}, processOn: "", record: null });
  // Read again after a change of the destinations, so the row says what was just saved.
  const [destinationsRead, setDestinationsRead] = useState(0);
  useEffect(() => {
    const again = () => setDestinationsRead((n) => n + 1);
    window.addEventListener(DESTINATIONS_CHANGED_EVENT, again);
    return () => window.removeEventListener(DESTINATIONS_CHANGED_EVENT, again);
  }, []);
  useEffect(() => {
    let live = true;
    void Promise.all([
      quiet<{ name?: string; enabled?: boolean }[]>("api_list_destinations"),
      quiet<unknown>("api_get_calendar_connection_status"),
      quiet<unknown>("api_get_microsoft_calendar_connection_status"),
      quiet<AppleCalendarStatus>("eventkit_status"),
      quiet<{ settings?: { audio?: unknown } }>("api_get_retention"),
      quiet<ProcessingRecord>("api_get_processing_record"),
      quiet<{ chosen?: string }>("api_get_process_on"),
    ]).then(([destinations, google, microsoft, apple, retention, record, processOn]) => {
      if (!live) return;
      const tabs: Partial<Record<TabKey, string>> = {
        calendar: calendarSummary({ apple: appleCalendarUsable(apple), google: !!google, microsoft: !!microsoft }),
        destinations: Array.isArray(destinations) ? destinationsSummary(destinations.filter((d) => d?.enabled).map((d) => String(d.name ?? ""))) : "",
        privacy: retentionSummary(retention?.settings?.audio),
      };
      setLoaded({ tabs, processOn: processOn ? (processOn.chosen === "cloud" ? "Cloud" : "Device") : "", record: record && typeof record === "object" ? record : null });
    });
    return () => {
      live = false;
    };
  }, [destinationsRead]);
  const pinned = readPinnedLanguage();
  return {
    ...loaded,
    tabs: { ...loaded.tabs, general: themeSummary(preference) },
    outcomeLanguage: pinned ? outcomeLanguageLabel(pinned) : "Auto",
  };
}

export function SettingsFooter({ record }: { record: ProcessingRecord | null }) {
  const [version, setVersion] = useState("");
  useEffect(() => {
    invoke<string>("plugin:app|version").then(setVersion, () => {});
  }, []);
  const meta = ["Brisel", version, SYSTEM_NAME, "on-device build"].filter(Boolean).join(" · ");
  return (
    <footer className="settings-footer">
      <hr />
      {record ? <p className="settings-footer-sentence">{footerSentence(record, deviceNoun())}</p> : <div style={{ height: 39 }} aria-hidden="true" />}
      <p className="settings-footer-meta">{meta}</p>
    </footer>
  );
}

/** The page component of a key. */
function pageContent(key: PageKey, summaries: SettingsSummaries): ReactNode {
  switch (key) {
    case "general":
      return <GeneralTab outcomeLanguage={summaries.outcomeLanguage} />;
    case "language":
      return <LanguagePage />;
    case "calendar":
      return <MeetingsTab />;
    case "notifications":
      return <NotificationsTab />;
    case "privacy":
      return <PrivacyTab />;
    case "erase":
      return <ErasePage />;
    case "record":
      return <RecordPage />;
    case "destinations":
      return <SendToTab />;
    case "developer":
      return <ComputerTab />;
    case "cloud":
      return <CloudTab />;
    case "processOn":
      return <ProcessOnPage />;
  }
}

export function SettingsRouter({ initialPage }: { initialPage?: string }) {
  const navigate = useNavigate();
  const [page, setPage] = useState<PageKey>(() => resolveSettingsPage(initialPage));
  const current: PageKey = isVisible(page) ? page : "general";
  const summaries = useSettingsSummaries();

  const close = useCallback(() => {
    if (window.sessionStorage.getItem(AFTER_WIPE_KEY)) {
      window.sessionStorage.removeItem(AFTER_WIPE_KEY);
      navigate("/", { replace: true });
    } else if (window.history.length > 1) navigate(-1);
    else navigate("/");
  }, [navigate]);

  useEffect(() => {
    // A dialog closes itself on the same Escape, before the event bubbles back up here: whether
    // one was open is noted on the way down.
    const withDialog = new WeakSet<Event>();
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === "Escape" && document.querySelector("[role='dialog'],[role='alertdialog']")) withDialog.add(e);
    };
    const onKey = (e: KeyboardEvent) => {
      if (!withDialog.has(e) && escapeClosesSettings(e)) close();
    };
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [close]);

  const nav = useMemo<SettingsNav>(() => ({ device: deviceKind(), open: (key) => setPage(resolveSettingsPage(key)) }), []);
  const parent = parentOf(current);
  const currentTab = tabOf(current);
  const tabs = visibleTabs(settingsFlags);

  return (
    <SettingsNavContext.Provider value={nav}>
      <div className="settings-view">
        <header className="settings-topbar">
          <h1 className="settings-title">Settings</h1>
          <p className="settings-breadcrumb">{breadcrumb(current).toUpperCase()}</p>
          <button type="button" className="kit-row-button glass settings-done" onClick={close}>
            Done
          </button>
        </header>
        <div className="settings-body">
          <nav className="settings-nav" style={{ width: 210 }} aria-label="Settings">
            {SETTINGS_SECTIONS.map((section) => {
              const rows = tabs.filter((t) => t.section === section);
              if (rows.length === 0) return null;
              return (
                <div key={section} className="settings-nav-group">
                  <p className="settings-nav-section">{section.toUpperCase()}</p>
                  {rows.map((t) => {
                    const summary = summaries.tabs[t.key];
                    return (
                      <button
                        key={t.key}
                        type="button"
                        className="settings-nav-row"
                        aria-current={t.key === currentTab ? "page" : undefined}
                        onClick={() => nav.open(t.key)}
                      >
                        <span className="settings-nav-label">{t.label}</span>
                        {summary ? <span className="settings-nav-summary">{summary}</span> : null}
                      </button>
                    );
                  })}
                </div>
              );
            })}
          </nav>
          <div className="settings-content" style={{ maxWidth: 620 }} key={current}>
            {parent && <BackLink label={parent.label} onClick={() => nav.open(parent.key)} />}
            <SettingsPage title={pageLabel(current)}>{pageContent(current, summaries)}</SettingsPage>
            <SettingsFooter record={summaries.record} />
          </div>
        </div>
      </div>
    </SettingsNavContext.Provider>
  );
}
