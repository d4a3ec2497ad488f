import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ThemeProvider, useTheme, type ThemeValue } from "../../src/theme/ThemeProvider";
import { fakeBridge, removeBridge, render, settle } from "../shell/support";

function systemLight(light: boolean) {
  window.matchMedia = vi.fn(() => ({ matches: light, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
}

let seen: ThemeValue;
function Probe() {
  seen = useTheme();
  return null;
}

afterEach(() => {
  removeBridge();
  localStorage.clear();
});

describe("ThemeProvider", () => {
  it("adopts the back end's preference, then follows theme-changed, keeping class and storage in step", async () => {
    systemLight(true);
    localStorage.setItem("brisel.theme", "dark");
    const bridge = fakeBridge({ get_theme_preference: () => "system", set_theme_preference: () => null });
    const view = await render(<ThemeProvider><Probe /></ThemeProvider>);
    await settle();
    expect(seen.preference).toBe("system");
    expect(document.documentElement.className).toBe("light");
    expect(localStorage.getItem("brisel.theme")).toBe("system");

    await bridge.emit("theme-changed", "dark");
    expect(seen.theme).toBe("dark");
    expect(document.documentElement.className).toBe("dark");

    act(() => seen.setPreference("light"));
    await settle();
    expect(bridge.calls("set_theme_preference")).toEqual([{ theme: "light" }]);
    expect(document.documentElement.className).toBe("light");
    expect(localStorage.getItem("brisel.theme")).toBe("light");
    view.unmount();
  });

  it("keeps the stored preference when the back end cannot answer", async () => {
    systemLight(false);
    localStorage.setItem("brisel.theme", "light");
    fakeBridge({});
    const view = await render(<ThemeProvider><Probe /></ThemeProvider>);
    await settle();
    expect(seen.preference).toBe("light");
    expect(document.documentElement.className).toBe("light");
    view.unmount();
  });

  it("fails outside its provider", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(render(<Probe />)).rejects.toThrow("useTheme must be used within ThemeProvider");
  });
});
