// The theme for every page: starts from the stored preference, adopts the back end's, follows the
// system scheme and the "theme-changed" event, and keeps the document class and storage in step.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { invoke, listen } from "../lib/ipc";
import {
  applyTheme,
  readPreference,
  resolveTheme,
  storePreference,
  storedPreference,
  systemPrefersLight,
  type ResolvedTheme,
  type ThemePreference,
} from "./theme";

export interface ThemeValue {
  preference: ThemePreference;
  theme: ResolvedTheme;
  setPreference(preference: ThemePreference): void;
}

const ThemeContext = createContext<ThemeValue | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [preference, setPreferenceState] = useState<ThemePreference>(storedPreference);
  const [systemLight, setSystemLight] = useState(systemPrefersLight);

  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia("(prefers-color-scheme: light)");
    const onChange = (e: MediaQueryListEvent) => setSystemLight(e.matches);
    query.addEventListener?.("change", onChange);
    return () => query.removeEventListener?.("change", onChange);
  }, []);

  useEffect(() => {
    let live = true;
    let stop: (() => void) | undefined;
    invoke<unknown>("get_theme_preference").then(
      (value) => {
        if (live && value != null) setPreferenceState(readPreference(value));
      },
      () => {},
    );
    listen<unknown>("theme-changed", (e) => setPreferenceState(readPreference(e.payload))).then(
      (unlisten) => (live ? (stop = unlisten) : unlisten()),
      () => {},
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  const theme = resolveTheme(preference, systemLight);
  useEffect(() => {
    applyTheme(theme);
    storePreference(preference);
  }, [theme, preference]);

  const setPreference = useCallback((next: ThemePreference) => {
    setPreferenceState(next);
    // The back end stores it and announces "theme-changed", which other windows follow.
    invoke("set_theme_preference", { theme: next }).catch(() => {});
  }, []);

  const value = useMemo(() => ({ preference, theme, setPreference }), [preference, theme, setPreference]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme must be used within ThemeProvider");
  return value;
}
