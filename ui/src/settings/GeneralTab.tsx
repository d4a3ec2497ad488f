// The General tab: theme, the way into the Language page, the announcement before recording,
// opening at login, and the Dock and menu-bar presence.
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { Analytics } from "../analytics/Analytics";
import { NO_TRAY, useDesktopSupport } from "../lib/desktopSupport";
import { describeError } from "../lib/errorText";
import { invoke } from "../lib/ipc";
import { deviceNoun } from "../shell/device";
import { useTheme } from "../theme/ThemeProvider";
import type { ThemePreference } from "../theme/theme";
import { readAppPreferences, writeAppPreference } from "./appPreferences";
import { Footnote, SegmentedControl, SettingsRow, SettingsSection, ToggleRow, ValueRow } from "./kit";
import { useSettingsNav } from "./settingsNav";

export const ANNOUNCE_CHANGED_EVENT = "brisel:announce-changed";

const THEMES = [
  { value: "system", label: "System" },
  { value: "dark", label: "Dark" },
  { value: "light", label: "Light" },
];

/** A switch's value: not read yet, read, or unreadable (the switch is then disabled). */
type Read<T> = { state: "loading" } | { state: "ready"; value: T } | { state: "failed" };

const failedChange = (what: string, e: unknown) => toast.error(`Could not change ${what}`, { description: describeError(e) });

export function GeneralTab({ outcomeLanguage }: { outcomeLanguage: string }) {
  const { preference, setPreference } = useTheme();
  const nav = useSettingsNav();
  const [announce, setAnnounce] = useState(true);
  const [atLogin, setAtLogin] = useState<Read<boolean>>({ state: "loading" });
  const [inDock, setInDock] = useState<Read<boolean>>({ state: "loading" });
  const [menuBar, setMenuBar] = useState<Read<boolean>>({ state: "loading" });

  useEffect(() => {
    let live = true;
    invoke<boolean>("api_get_announce_before_recording").then(
      (v) => live && setAnnounce(v !== false),
      () => live && setAnnounce(true),
    );
    const onAnnounce = (e: Event) => setAnnounce((e as CustomEvent<boolean>).detail !== false);
    window.addEventListener(ANNOUNCE_CHANGED_EVENT, onAnnounce);

    void (async () => {
      const prefs = await readAppPreferences().catch((e) => {
        console.error("[settings] Failed to read the preferences:", e);
        return null;
      });
      if (live) setInDock(prefs ? { state: "ready", value: prefs.show_in_dock !== false } : { state: "failed" });
      let enabled: boolean;
      try {
        enabled = (await invoke<boolean>("plugin:autostart|is_enabled")) === true;
      } catch (e) {
        console.error("[settings] Failed to ask about opening at login:", e);
        if (live) setAtLogin({ state: "failed" });
        return;
      }
      if (live) setAtLogin({ state: "ready", value: enabled });
      // The autostart entry is the truth; the record follows it.
      if (prefs && prefs.launch_at_startup !== enabled) {
        await writeAppPreference("launch_at_startup", enabled).catch((e) => console.error("[settings] Failed to store opening at login:", e));
      }
    })();

    invoke<boolean>("get_menu_bar_icon").then(
      (v) => live && setMenuBar({ state: "ready", value: v !== false }),
      () => live && setMenuBar({ state: "failed" }),
    );
    return () => {
      live = false;
      window.removeEventListener(ANNOUNCE_CHANGED_EVENT, onAnnounce);
    };
  }, []);

  const changeAnnounce = async (enabled: boolean) => {
    const before = announce;
    setAnnounce(enabled);
    try {
      const stored = (await invoke<boolean>("api_set_announce_before_recording", { enabled })) !== false;
      setAnnounce(stored);
      window.dispatchEvent(new CustomEvent(ANNOUNCE_CHANGED_EVENT, { detail: stored }));
    } catch (e) {
      setAnnounce(before);
      toast.error("Could not change the announcement", { description: describeError(e) });
    }
  };

  const changeAtLogin = async (enabled: boolean) => {
    setAtLogin({ state: "ready", value: enabled });
    try {
      await invoke(enabled ? "plugin:autostart|enable" : "plugin:autostart|disable");
      await writeAppPreference("launch_at_startup", enabled);
      Analytics.trackSettingsChanged("launch_at_startup", String(enabled));
    } catch (e) {
      setAtLogin({ state: "ready", value: !enabled });
      failedChange("opening at login", e);
    }
  };

  const changeInDock = async (show: boolean) => {
    setInDock({ state: "ready", value: show });
    try {
      await invoke("set_show_in_dock", { show });
      Analytics.trackSettingsChanged("show_in_dock", String(show));
    } catch (e) {
      setInDock({ state: "ready", value: !show });
      failedChange("the taskbar setting", e);
    }
  };

  const changeMenuBar = async (enabled: boolean) => {
    setMenuBar({ state: "ready", value: enabled });
    try {
      await invoke("set_menu_bar_icon", { enabled });
      Analytics.trackSettingsChanged("menu_bar_icon", String(enabled));
    } catch (e) {
      setMenuBar({ state: "ready", value: !enabled });
      failedChange("the tray icon", e);
    }
  };

  const device = deviceNoun();
  const support = useDesktopSupport();
  const shown = (r: Read<boolean>, fallback: boolean) => (r.state === "ready" ? r.value : fallback);
  return (
    <>
      <SettingsSection title="Theme">
        <SettingsRow>
          <SegmentedControl label="Theme" options={THEMES} value={preference} onValueChange={(v) => setPreference(v as ThemePreference)} />
        </SettingsRow>
      </SettingsSection>
      <SettingsSection>
        <ValueRow title="Language" value={outcomeLanguage} onPress={() => nav.open("language")} />
        <ToggleRow
          title="Announce before recording"
          description="Shows the announcement and, in strict jurisdictions, asks each participant to agree."
          value={announce}
          onCheckedChange={(v) => void changeAnnounce(v)}
        />
      </SettingsSection>
      <Footnote text="Off, Record starts at once and no announcement is shown." />
      <SettingsSection title="Start faster">
        <ToggleRow title="Open at login" value={shown(atLogin, false)} disabled={atLogin.state !== "ready"} onCheckedChange={(v) => void changeAtLogin(v)} />
      </SettingsSection>
      <SettingsSection title={`On this ${device}`}>
        <ToggleRow
          title="Show in the taskbar"
          description="Show the Brisel icon in the taskbar and the window switcher."
          value={shown(inDock, true)}
          disabled={inDock.state !== "ready"}
          onCheckedChange={(v) => void changeInDock(v)}
        />
        <ToggleRow
          title="Tray icon"
          description={
            support?.tray === false ? NO_TRAY : "The ring in the tray of your desktop's panel. While recording it shows a dot, and a click stops the recording."
          }
          value={shown(menuBar, true)}
          disabled={menuBar.state !== "ready"}
          onCheckedChange={(v) => void changeMenuBar(v)}
        />
      </SettingsSection>
    </>
  );
}
