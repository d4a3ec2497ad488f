import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RootLayout } from "../../src/shell/RootLayout";
import { fakeBridge, removeBridge, render, settle, type CommandTable } from "./support";

// The commands the frame reads on load; the gate's answer is held until a test releases it.
function bridgeWith(extra: CommandTable = {}) {
  let answer!: (v: unknown) => void;
  const gate = new Promise((r) => (answer = r));
  const bridge = fakeBridge({
    get_onboarding_status: () => gate,
    get_theme_preference: () => "dark",
    check_first_launch: () => false,
    get_audio_devices: () => [{ name: "Mic", device_type: "Input" }],
    api_get_call_audio_permission: () => ({ supported: true, status: "granted" }),
    ...extra,
  });
  return { ...bridge, answer: async (v: unknown) => (answer(v), settle()) };
}

const key = (init: KeyboardEventInit, target: EventTarget = document.body) => {
  const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  act(() => void target.dispatchEvent(e));
  return e;
};

beforeEach(() => {
  window.matchMedia = vi.fn(() => ({ matches: false, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
  window.history.replaceState(null, "", "/");
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  removeBridge();
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("the setup gate", () => {
  it("renders nothing of the application until the status answers, then the setup without sidebar or page", async () => {
    const bridge = bridgeWith();
    const view = await render(<RootLayout />);
    expect(view.container.querySelector("[data-app]")).toBeNull();
    // Stored step 2 is the install step.
    await bridge.answer({ completed: false, current_step: 2 });
    await settle();
    expect(view.container.querySelector('[data-app="setup"] .setup-install')).not.toBeNull();
    expect(view.container.querySelector("aside, [data-action=record]")).toBeNull();
    view.unmount();
  });

  it("falls back to the setup when the status cannot be read, and logs why", async () => {
    fakeBridge({ check_first_launch: () => false });
    const view = await render(<RootLayout />);
    await settle();
    expect(view.container.querySelector('[data-app="setup"]')).not.toBeNull();
    expect(console.error).toHaveBeenCalledWith("[Layout] Failed to check onboarding status:", "unknown command get_onboarding_status");
    view.unmount();
  });
});

describe("the desktop frame", () => {
  it("shows the frame, and suppresses the context menu", async () => {
    const bridge = bridgeWith();
    const view = await render(<RootLayout />);
    await bridge.answer({ completed: true });
    expect(view.container.querySelector('[data-app="ready"] aside [data-action="record"]')).not.toBeNull();
    expect(view.container.querySelector("[data-brisel-drag-region]")).not.toBeNull();
    const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.body.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    view.unmount();
  });

  it("carries the shortcuts out: play-pause only counts when a page handles it, settings and search", async () => {
    const bridge = bridgeWith();
    const view = await render(<RootLayout />);
    await bridge.answer({ completed: true });

    expect(key({ key: " ", code: "Space" }).defaultPrevented).toBe(false);
    const handle = (e: Event) => e.preventDefault();
    window.addEventListener("brisel:play-pause", handle);
    expect(key({ key: " ", code: "Space" }).defaultPrevented).toBe(true);
    window.removeEventListener("brisel:play-pause", handle);

    const shared = vi.fn();
    window.addEventListener("brisel:share", shared);
    expect(key({ key: "S", code: "KeyS", metaKey: true, shiftKey: true }).defaultPrevented).toBe(true);
    expect(shared).toHaveBeenCalledOnce();
    window.removeEventListener("brisel:share", shared);

    key({ key: ",", code: "Comma", metaKey: true });
    await settle();
    expect(window.location.pathname).toBe("/settings");
    expect(view.container.querySelector(".settings-breadcrumb")?.textContent).toBe("GENERAL");
    expect(view.container.querySelector('button[aria-label="Settings"]')?.getAttribute("aria-pressed")).toBe("true");
    // Another settings address opens its own page, also from inside settings.
    act(() => {
      window.history.pushState({}, "", "/settings/privacy");
      window.dispatchEvent(new PopStateEvent("popstate"));
    });
    await settle();
    expect(view.container.querySelector(".settings-breadcrumb")?.textContent).toBe("PRIVACY");
    // An address under settings that names no page gets the not-found page.
    act(() => {
      window.history.pushState({}, "", "/settings/nowhere/");
      window.dispatchEvent(new PopStateEvent("popstate"));
    });
    await settle();
    expect([...view.container.querySelectorAll(".not-found h1, .not-found h2")].map((h) => h.textContent)).toEqual(["404", "This page could not be found."]);
    expect(document.title).toBe("404: This page could not be found.");
    expect(document.querySelector('meta[name="robots"]')?.getAttribute("content")).toBe("noindex");

    key({ key: "f", code: "KeyF", ctrlKey: true });
    await settle();
    const field = view.container.querySelector<HTMLInputElement>("#sidebar-search")!;
    expect(field.placeholder).toBe("Search 0 meetings");
    // Command-F from inside the field keeps the search open.
    expect(key({ key: "f", code: "KeyF", metaKey: true }, field).defaultPrevented).toBe(true);
    key({ key: "Escape", code: "Escape" }, field);
    await settle();
    expect(view.container.querySelector("#sidebar-search")).toBeNull();
    view.unmount();
  });

  it("shows the no-microphone banner in the idle dock and rechecks on focus", async () => {
    let devices: unknown[] = [];
    const bridge = bridgeWith({ get_audio_devices: () => devices });
    const view = await render(<RootLayout />);
    await bridge.answer({ completed: true });
    await settle();
    expect(view.container.querySelector('[data-banner="no-microphone"] h2')?.textContent).toBe("No microphone available");
    // The places and keys of this desktop, not a Mac's.
    expect(view.container.querySelector('[data-banner="no-microphone"] p')?.textContent).toBe(
      "Brisel cannot hear the room. Connect a microphone, or choose one in the sound settings of your desktop.",
    );
    expect([...view.container.querySelectorAll('[data-banner="no-microphone"] button')].map((b) => b.textContent)).toEqual(["Open Sound Settings", "Recheck"]);
    expect(view.container.querySelector('button[data-action="record"] kbd')?.textContent).toBe("Ctrl+R");
    devices = [{ device_type: "Input" }];
    await act(async () => void window.dispatchEvent(new Event("focus")));
    await settle();
    expect(view.container.querySelector("[data-banner]")).toBeNull();
    view.unmount();
  });
});

describe("the dictation status window's route", () => {
  it("renders bare under the theme: no frame, no setup gate, and none of the recording holders", async () => {
    window.history.replaceState(null, "", "/dictation-hud");
    const bridge = fakeBridge({ get_theme_preference: () => "dark" });
    const view = await render(<RootLayout />);
    await settle();
    expect(view.container.querySelector("aside, [data-app]")).toBeNull();
    expect(document.body.classList.contains("bg-transparent")).toBe(true);
    expect(document.documentElement.classList.contains("bg-transparent")).toBe(true);
    // The main window's page keeps the take's recovery copy and finishes its stops; a second page
    // doing the same would save every take twice.
    // (The page itself listens to "recording-started" for its meeting badge.)
    const listened = (bridge.internals.listen as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0]);
    expect(listened).not.toContain("recording-stop-complete");
    const invoked = (bridge.internals.invoke as ReturnType<typeof vi.fn>).mock.calls.map((c) => c[0]);
    expect(invoked).not.toContain("get_onboarding_status");
    expect(invoked).not.toContain("recording_session_peek_pending_stop");
    expect(invoked).not.toContain("recording_session_held_stop");
    view.unmount();
    expect(document.body.classList.contains("bg-transparent")).toBe(false);
    expect(document.documentElement.classList.contains("bg-transparent")).toBe(false);
  });
});
