import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { readPreference, resolveTheme } from "../../src/theme/theme";

// The script runs inline in every page before the bundles load, so it is tested as the text it is.
const source = readFileSync(resolve(import.meta.dirname, "../../src/theme/theme-init.js"), "utf8");

function runWith(saved: string | null, systemLight: boolean, startClass = "dark") {
  if (saved === null) localStorage.removeItem("brisel.theme");
  else localStorage.setItem("brisel.theme", saved);
  window.matchMedia = vi.fn((q: string) => ({ matches: q.includes("light") ? systemLight : !systemLight })) as unknown as typeof window.matchMedia;
  document.documentElement.className = startClass;
  new Function(source)();
  return document.documentElement.className;
}

afterEach(() => localStorage.clear());

describe("theme script", () => {
  it.each([
    { saved: "dark", systemLight: true, cls: "dark" },
    { saved: "light", systemLight: false, cls: "light" },
    { saved: null, systemLight: true, cls: "light" },
    { saved: null, systemLight: false, cls: "dark" },
    { saved: "system", systemLight: true, cls: "light" },
    { saved: "sepia", systemLight: true, cls: "light" },
    { saved: "sepia", systemLight: false, cls: "dark" },
  ])("saved $saved with a light system $systemLight gives $cls", ({ saved, systemLight, cls }) => {
    expect(runWith(saved, systemLight)).toBe(cls);
  });

  it("replaces the class the document was served with, never leaving both", () => {
    expect(runWith("light", false, "dark")).toBe("light");
    expect(runWith("dark", true, "light dark")).toBe("dark");
  });

  it("is dark on any error", () => {
    const getItem = vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    try {
      expect(runWith(null, true, "light")).toBe("dark");
    } finally {
      getItem.mockRestore();
    }
  });
});

describe("theme resolution", () => {
  it.each([
    { stored: "light", systemLight: false, preference: "light", theme: "light" },
    { stored: "dark", systemLight: true, preference: "dark", theme: "dark" },
    { stored: "system", systemLight: true, preference: "system", theme: "light" },
    { stored: "system", systemLight: false, preference: "system", theme: "dark" },
    { stored: "Light", systemLight: true, preference: "system", theme: "light" },
    { stored: null, systemLight: false, preference: "system", theme: "dark" },
    { stored: 42, systemLight: true, preference: "system", theme: "light" },
  ])("$stored with a light system $systemLight reads as $preference and shows $theme", ({ stored, systemLight, preference, theme }) => {
    const p = readPreference(stored);
    expect(p).toBe(preference);
    expect(resolveTheme(p, systemLight)).toBe(theme);
  });
});
