// The sidebar's search mode: null when not searching, else the typed query. The sessions list
// provider (IosHomeProvider) reads and sets it; the shortcut and the header open and close it.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";

export const SEARCH_FIELD_ID = "sidebar-search";

export interface SidebarSearchValue {
  query: string | null;
  setQuery(query: string): void;
  /** Opens search mode; `keepQuery` leaves an open query as it is. */
  openSearch(keepQuery?: boolean): void;
  closeSearch(): void;
}

const SidebarSearchContext = createContext<SidebarSearchValue | null>(null);

export function SidebarSearchProvider({ children }: { children: ReactNode }) {
  const [query, setQueryState] = useState<string | null>(null);
  const openSearch = useCallback((keepQuery = false) => {
    setQueryState((q) => (keepQuery && q !== null ? q : ""));
  }, []);
  const closeSearch = useCallback(() => setQueryState(null), []);
  const setQuery = useCallback((q: string) => setQueryState(q), []);
  const value = useMemo(() => ({ query, setQuery, openSearch, closeSearch }), [query, setQuery, openSearch, closeSearch]);
  return <SidebarSearchContext.Provider value={value}>{children}</SidebarSearchContext.Provider>;
}

export function useSidebarSearch(): SidebarSearchValue {
  const value = useContext(SidebarSearchContext);
  if (!value) throw new Error("useSidebarSearch must be used within SidebarSearchProvider");
  return value;
}

/** Focuses and selects the search field once it is on screen (the frame after search opens). */
export function focusSearchField(): void {
  requestAnimationFrame(() => {
    const field = document.getElementById(SEARCH_FIELD_ID);
    if (field instanceof HTMLInputElement) {
      field.focus();
      field.select();
    }
  });
}

/** "Search 1 meeting", "Search 3 meetings". */
export function searchPlaceholder(count: number): string {
  return `Search ${count} ${count === 1 ? "meeting" : "meetings"}`;
}
