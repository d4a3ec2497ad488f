// The sidebar: the mark and its two buttons (or the search field), the sessions list or the search
// results, and the dock.
import { Search, Settings } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { flushSync } from "react-dom";
import { useIosHome } from "../sessions/IosHomeProvider";
import { SearchView } from "../sessions/SearchView";
import { SessionsList } from "../sessions/SessionsList";
import { Dock } from "./Dock";
import { Wordmark } from "./ProductMark";
import { SEARCH_FIELD_ID, searchPlaceholder, useSidebarSearch } from "./SidebarSearch";
import { isSettingsRoute } from "../settings/settingsModel";

/** The body never reserves less than this below its last row, so the dock never hides it. */
export const MIN_BODY_PADDING = 110;

export function Sidebar() {
  const { sessions } = useIosHome();
  const search = useSidebarSearch();
  const location = useLocation();
  const navigate = useNavigate();
  const dock = useRef<HTMLDivElement>(null);
  const [dockHeight, setDockHeight] = useState(0);

  useLayoutEffect(() => {
    const element = dock.current;
    if (!element) return;
    const measure = () => setDockHeight(element.getBoundingClientRect().height);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const inSettings = isSettingsRoute(location.pathname);
  const query = search.query;

  return (
    <aside className="sidebar" aria-label="Sidebar">
      <header className="sidebar-header">
        {query === null ? (
          <>
            <span className="wordmark-row">
              <Wordmark size={28} />
            </span>
            <button type="button" className="icon-button" aria-label="Search" title="Search" onClick={() => search.openSearch()}>
              <Search size={18} aria-hidden="true" />
            </button>
            <button
              type="button"
              className="icon-button"
              aria-label="Settings"
              title="Settings"
              aria-pressed={inSettings}
              onClick={() => navigate(inSettings ? "/" : "/settings")}
            >
              <Settings size={18} aria-hidden="true" />
            </button>
          </>
        ) : (
          <div className="search-field">
            <input
              id={SEARCH_FIELD_ID}
              type="search"
              value={query}
              placeholder={searchPlaceholder(sessions.length)}
              aria-label={searchPlaceholder(sessions.length)}
              autoFocus
              spellCheck={false}
              autoCorrect="off"
              autoCapitalize="off"
              autoComplete="off"
              // Drawn within the key's own event: not even for a moment does the new text stand
              // above an older answer that is not marked as the older one's.
              onChange={(e) => flushSync(() => search.setQuery(e.target.value))}
              onKeyDown={(e) => {
                if (e.key === "Escape") {
                  e.preventDefault();
                  search.closeSearch();
                }
              }}
            />
            <button type="button" className="text-button" onClick={search.closeSearch}>
              Cancel
            </button>
          </div>
        )}
      </header>
      <nav className="sidebar-body" style={{ paddingBottom: Math.max(MIN_BODY_PADDING, dockHeight) }} data-sidebar-body>
        {query === null ? <SessionsList /> : <SearchView query={query} />}
      </nav>
      <Dock ref={dock} />
    </aside>
  );
}
