// The colour theme: what the user chose, what it resolves to, and how the document shows it.

export type ThemePreference = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

/** Local-storage key of the preference; the inline head script reads it before the first paint. */
export const THEME_STORAGE_KEY = "brisel.theme";

/** Any value other than the three names reads as "system". */
export function readPreference(value: unknown): ThemePreference {
  return value === "light" || value === "dark" || value === "system" ? value : "system";
}

export function resolveTheme(preference: ThemePreference, systemPrefersLight: boolean): ResolvedTheme {
  if (preference === "system") return systemPrefersLight ? "light" : "dark";
  return preference;
}

/** Puts the resolved theme on the document: one of the two classes, never both. */
export function applyTheme(theme: ResolvedTheme, root: HTMLElement = document.documentElement): void {
  root.classList.remove(theme === "light" ? "dark" : "light");
  root.classList.add(theme);
}

export function systemPrefersLight(): boolean {
  try {
    return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: light)").matches;
  } catch {
    return false;
  }
}

export function storedPreference(): ThemePreference {
  try {
    return readPreference(window.localStorage.getItem(THEME_STORAGE_KEY));
  } catch {
    return "system";
  }
}

export function storePreference(preference: ThemePreference): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, preference);
  } catch {
    // Storage refused (private mode, quota): the back end still holds the preference.
  }
}
