import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";

// The script runs inline in every page before the bundles load, so it is tested as the text it is.
const source = readFileSync(resolve(import.meta.dirname, "../../src/theme/theme-init.js"), "utf8");

function runWith(saved: string | null, systemDark: boolean) {
  if (saved === null) localStorage.removeItem("brisel.theme");
  else localStorage.setItem("brisel.theme", saved);
  window.matchMedia = vi.fn().mockReturnValue({ matches: systemDark }) as unknown as typeof window.matchMedia;
  document.documentElement.className = "";
  new Function(source)();
  return document.documentElement.classList.contains("dark");
}

afterEach(() => localStorage.clear());

describe("theme script", () => {
  it.each([
    { saved: "dark", systemDark: false, dark: true },
    { saved: "light", systemDark: true, dark: false },
    { saved: null, systemDark: true, dark: true },
    { saved: null, systemDark: false, dark: false },
    { saved: "system", systemDark: true, dark: true },
  ])("saved $saved with a dark system $systemDark gives dark $dark", ({ saved, systemDark, dark }) => {
    expect(runWith(saved, systemDark)).toBe(dark);
  });

  it("follows the system when storage is unreadable", () => {
    const getItem = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    try {
      expect(runWith(null, true)).toBe(true);
    } finally {
      getItem.mockRestore();
    }
  });
});
