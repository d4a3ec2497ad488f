import { act, useSyncExternalStore } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { UpdateProvider } from "../../src/updates/UpdateProvider";
import { CHECK_INTERVAL_MS, PROGRESS_EVENT, UpdateService, formatBytes, updateService } from "../../src/updates/updateService";
import { fakeBridge, removeBridge, render, type Rendered } from "../shell/support";

const toasts = vi.hoisted(() => ({ info: vi.fn(), success: vi.fn(), error: vi.fn() }));
vi.mock("sonner", async (original) => ({ ...(await original<typeof import("sonner")>()), toast: Object.assign(vi.fn(), toasts) }));

// The recording as the update provider sees it, moved by the tests.
const recording = vi.hoisted(() => {
  let state = { isRecording: false, status: "idle" };
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(next: { isRecording: boolean; status: string }) {
      state = next;
      listeners.forEach((l) => l());
    },
    subscribe(l: () => void) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
});
vi.mock("../../src/recording/state/RecordingStateProvider", () => ({
  useRecordingState: () => useSyncExternalStore(recording.subscribe, recording.get),
}));

const update = { version: "0.5.0", currentVersion: "0.4.3", date: "2027-01-20T10:00:00Z", body: "Faster start\nFewer crashes" };

async function flush() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

let view: Rendered | undefined;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  vi.spyOn(console, "error").mockImplementation(() => {});
  recording.set({ isRecording: false, status: "idle" });
  // A page load starts the day's count again.
  updateService.lastCheckTime = null;
});
afterEach(() => {
  view?.unmount();
  view = undefined;
  removeBridge();
  vi.useRealTimers();
  vi.restoreAllMocks();
  Object.values(toasts).forEach((t) => t.mockReset());
});

const text = () => document.body.textContent ?? "";
const button = (label: string) => [...document.querySelectorAll("button")].find((b) => b.textContent === label)!;
const click = async (label: string) => {
  await act(async () => button(label).click());
  await flush();
};

describe("UpdateService", () => {
  it("refuses a second check while one runs, and without force asks the feed at most once a day", async () => {
    let answer!: (v: unknown) => void;
    const bridge = fakeBridge({
      "plugin:app|version": () => "0.4.3",
      "plugin:updater|check": () => new Promise((r) => (answer = r)),
    });
    const service = new UpdateService();
    let now = 1_000;
    service.now = () => now;
    const first = service.checkForUpdates();
    await expect(service.checkForUpdates(true)).rejects.toThrow("Update check already in progress");
    await flush();
    answer(update);
    await expect(first).resolves.toEqual({ available: true, ...update });

    now += CHECK_INTERVAL_MS - 1;
    await expect(service.checkForUpdates()).resolves.toEqual({ available: false, currentVersion: "0.4.3" });
    expect(bridge.calls("plugin:updater|check")).toHaveLength(1);
    const forced = service.checkForUpdates(true);
    await flush();
    answer(null);
    await expect(forced).resolves.toEqual({ available: false, currentVersion: "0.4.3" });
    expect(bridge.calls("plugin:updater|check")).toHaveLength(2);
  });

  it("logs and passes on a feed that cannot be read", async () => {
    fakeBridge({ "plugin:app|version": () => "0.4.3", "plugin:updater|check": () => Promise.reject("The update feed cannot be reached") });
    const service = new UpdateService();
    await expect(service.checkForUpdates()).rejects.toBe("The update feed cannot be reached");
    expect(console.error).toHaveBeenCalledWith("Failed to check for updates:", "The update feed cannot be reached");
    expect(service.updateCheckInProgress).toBe(false);
  });

  it.each([
    [0, "0 Bytes"],
    [1000, "1000 Bytes"],
    [1536, "1.5 KB"],
    [1048576, "1 MB"],
    [1234567890, "1.15 GB"],
  ])("shows %d bytes as %s", (bytes, shown) => {
    expect(formatBytes(bytes)).toBe(shown);
  });
});

describe("UpdateProvider", () => {
  // The provider mounted with an update on offer; the download waits for `finish`.
  async function offered(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
    let finish!: (v: unknown) => void;
    const bridge = fakeBridge({
      "plugin:app|version": () => "0.4.3",
      "plugin:updater|check": () => update,
      "plugin:updater|download_and_install": () => new Promise((r) => (finish = r)),
      "plugin:process|restart": () => null,
      ...extra,
    });
    view = await render(
      <UpdateProvider>
        <p>page</p>
      </UpdateProvider>,
    );
    await act(async () => vi.advanceTimersByTime(1999));
    expect(bridge.calls("plugin:updater|check")).toHaveLength(0);
    await act(async () => vi.advanceTimersByTime(1));
    await flush();
    return { bridge, finish: async () => (finish(null), flush()) };
  }

  const openDialog = async () => {
    await act(async () => toasts.info.mock.calls[0][1].action.onClick());
    await flush();
  };

  it("toasts a newer version two seconds after load, and installs it from the dialog with progress, then restarts", async () => {
    const { bridge, finish } = await offered();
    expect(toasts.info).toHaveBeenCalledWith("Update Available", expect.objectContaining({ description: "Version 0.5.0 is now available", duration: 10_000 }));

    await openDialog();
    expect(text()).toContain("A new version (0.5.0) is available");
    expect(text()).toContain("Current Version:0.4.3");
    expect(text()).toContain("New Version:0.5.0");
    expect(text()).toContain("Faster start\nFewer crashes");

    await click("Download & Install");
    expect(text()).toContain("Downloading Update");
    expect(text()).toContain("0% complete");
    bridge.emit(PROGRESS_EVENT, { event: "Started", data: { contentLength: 1536 } });
    bridge.emit(PROGRESS_EVENT, { event: "Progress", data: { chunkLength: 768 } });
    expect(text()).toContain("50% complete");
    expect(text()).toContain("768 Bytes / 1.5 KB");
    expect(text()).toContain("The app will restart automatically after installation");
    // No way out while downloading.
    await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(text()).toContain("Downloading Update");

    bridge.emit(PROGRESS_EVENT, { event: "Finished" });
    expect(text()).toContain("100% complete");
    await finish();
    expect(toasts.success).toHaveBeenCalledWith("Update installed successfully. The app will restart...");
    expect(text()).not.toContain("Downloading Update");
    expect(bridge.calls("plugin:process|restart")).toHaveLength(1);
  });

  it("installed during a recording, restarts only once the recording has stopped and been saved", async () => {
    recording.set({ isRecording: true, status: "recording" });
    const { bridge, finish } = await offered();
    await openDialog();
    await click("Download & Install");
    await finish();
    expect(toasts.success).toHaveBeenCalled();
    expect(bridge.calls("plugin:process|restart")).toHaveLength(0);

    for (const status of ["stopping", "saving"]) {
      await act(async () => recording.set({ isRecording: false, status }));
      await flush();
      expect(bridge.calls("plugin:process|restart")).toHaveLength(0);
    }
    await act(async () => recording.set({ isRecording: false, status: "completed" }));
    await flush();
    expect(bridge.calls("plugin:process|restart")).toHaveLength(1);
  });

  it("asks the feed again when the tray's Check for Updates is chosen", async () => {
    const { bridge } = await offered();
    expect(bridge.calls("plugin:updater|check")).toHaveLength(1);
    await act(async () => void window.dispatchEvent(new CustomEvent("check-updates-from-tray")));
    await flush();
    expect(bridge.calls("plugin:updater|check")).toHaveLength(2);
    expect(toasts.info).toHaveBeenCalledTimes(2);
  });

  it("shows nothing when the application is current or the feed is down", async () => {
    for (const check of [() => null, () => Promise.reject("The update feed cannot be reached")]) {
      fakeBridge({ "plugin:app|version": () => "0.4.3", "plugin:updater|check": check });
      const v = await render(
        <UpdateProvider>
          <p>page</p>
        </UpdateProvider>,
      );
      await act(async () => vi.advanceTimersByTime(2000));
      await flush();
      expect(toasts.info).not.toHaveBeenCalled();
      expect(v.container.textContent).toBe("page");
      v.unmount();
    }
  });

  it("tells of an update withdrawn before the dialog opened, and of a failed install", async () => {
    let offeredNow: unknown = update;
    await offered({ "plugin:updater|check": () => offeredNow });
    offeredNow = null;
    await openDialog();
    expect(text()).toContain("Update Error");
    expect(text()).toContain("Update no longer available");
    await click("Close");
    expect(text()).not.toContain("Update Error");

    offeredNow = update;
    fakeBridge({
      "plugin:app|version": () => "0.4.3",
      "plugin:updater|check": () => update,
      "plugin:updater|download_and_install": () => Promise.reject("The update's signature does not verify; it was not installed"),
    });
    await openDialog();
    await click("Download & Install");
    expect(text()).toContain("The update's signature does not verify; it was not installed");
    expect(toasts.error).toHaveBeenCalledWith("Update failed: The update's signature does not verify; it was not installed");
    expect(button("Close")).toBeTruthy();
  });
});
