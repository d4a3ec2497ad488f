// The "Dictation" and "More dictation settings" sections of the Computer tab. The hold and hands-free
// shortcuts are recorded by the back end's own key listener (it sees keys such as Fn that the page
// cannot); the fallback shortcut is recorded here in the page.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { describeError } from "../../lib/errorText";
import { invoke, listen } from "../../lib/ipc";
import { deviceNoun } from "../../shell/device";
import { readAppPreferences } from "../appPreferences";
import { ActionRow, SettingsSection, ToggleRow, ValueRow } from "../kit";
import { useSettingsNav } from "../settingsNav";
import { fallbackCombination, formatFallback, formatKeys, holdTimeText } from "./shortcuts";

export interface DictationPreferences {
  hold_shortcut: { keys: string[] };
  handsfree_shortcut: { keys: string[] };
  fallback_shortcut: string;
  migrated_from_legacy: string | null;
}

type Target = "hold" | "handsfree";
/** The fallback shortcut's grab: the one that serves, or the one asked for and why the desktop refused it. */
type Shortcut = { text: string; registered: boolean; reason?: string | null };
type Backend = { backend: "native" | "fallback" | string; permission?: string; shortcut?: Shortcut | null };

const cancelCapture = (reason: string) => invoke("cancel_shortcut_capture", { reason }).catch(() => {});

export function DictationSections() {
  const nav = useSettingsNav();
  const [prefs, setPrefs] = useState<DictationPreferences | null>(null);
  const [backend, setBackend] = useState<Backend | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [noticeHidden, setNoticeHidden] = useState(false);
  const [alwaysShow, setAlwaysShow] = useState<boolean | null>(null);
  const [target, setTarget] = useState<Target | null>(null);
  const [seen, setSeen] = useState<string[]>([]);
  const [listening, setListening] = useState(false);
  const [savingFallback, setSavingFallback] = useState(false);
  const [fallbackError, setFallbackError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const targetRef = useRef<Target | null>(null);
  targetRef.current = target;

  const load = useCallback(async () => {
    try {
      const [p, b] = await Promise.all([invoke<DictationPreferences>("get_dictation_preferences"), invoke<Backend>("get_dictation_backend_status")]);
      setPrefs(p);
      setBackend(b);
      setLoadFailed(false);
    } catch (e) {
      console.error("[settings] Failed to load the dictation settings:", e);
      setLoadFailed(true);
    }
  }, []);

  useEffect(() => {
    void load();
    readAppPreferences().then(
      (p) => setAlwaysShow(p.always_show_hud === true),
      (e) => console.error("[settings] Failed to read the preferences:", e),
    );
  }, [load]);

  // Leaving the page abandons a recording in progress.
  useEffect(
    () => () => {
      if (targetRef.current) void cancelCapture("unmount");
    },
    [],
  );

  const startCapture = async (next: Target) => {
    if (targetRef.current) await cancelCapture("restart");
    targetRef.current = next;
    setTarget(next);
    setSeen([]);
    try {
      await invoke("start_shortcut_capture", { target: next });
    } catch (e) {
      targetRef.current = null;
      setTarget(null);
      toast.error("Could not start capture", { description: describeError(e) });
    }
  };

  useEffect(() => {
    if (!target) return;
    let stop: (() => void) | null = null;
    let live = true;
    listen<{ keys?: string[]; finalized?: boolean }>("dictation-capture-update", async ({ payload }) => {
      if (!live || targetRef.current !== target) return;
      setSeen(Array.isArray(payload?.keys) ? payload.keys : []);
      if (!payload?.finalized) return;
      targetRef.current = null;
      setTarget(null);
      try {
        const chord = await invoke<{ keys: string[] }>("commit_shortcut_capture", { target });
        toast.success("Shortcut updated", { description: formatKeys(chord?.keys) });
        await load();
      } catch (e) {
        toast.error("Could not save shortcut", { description: describeError(e) });
      }
    }).then((un) => (live ? (stop = un) : un()));
    // Escape is caught before the page's own handlers (which would close the settings).
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopImmediatePropagation();
      targetRef.current = null;
      setTarget(null);
      setSeen([]);
      void cancelCapture("escape");
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      live = false;
      stop?.();
      window.removeEventListener("keydown", onKey, true);
    };
  }, [target, load]);

  useEffect(() => {
    if (!listening) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === "Escape") {
        setListening(false);
        setFallbackError(null);
        return;
      }
      const made = fallbackCombination(e);
      if ("error" in made) {
        setFallbackError(made.error);
        return;
      }
      setListening(false);
      setFallbackError(null);
      setSavingFallback(true);
      invoke("set_dictation_fallback_shortcut", { shortcut: made.shortcut })
        .then(
          async () => {
            toast.success("Fallback shortcut updated", { description: formatFallback(made.shortcut) });
            await load();
          },
          async (err) => {
            toast.error("Failed to save fallback shortcut", { description: describeError(err) });
            // The text is kept even when the desktop refused it; the page says so.
            await load();
          },
        )
        .finally(() => setSavingFallback(false));
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [listening, load]);

  const checkAgain = async () => {
    setChecking(true);
    try {
      const status = await invoke<Backend>("retry_native_dictation_backend");
      setBackend(status);
      if (status?.backend === "native") {
        toast.success("The dictation shortcuts are active");
        await load();
      }
    } catch (e) {
      toast.error("Could not check again", { description: describeError(e) });
    } finally {
      setChecking(false);
    }
  };

  const switchAlwaysShow = async (on: boolean) => {
    setAlwaysShow(on);
    try {
      await invoke("set_always_show_hud", { alwaysShow: on });
    } catch (e) {
      setAlwaysShow(!on);
      toast.error("Could not change the dictation bar", { description: describeError(e) });
    }
  };

  const description = `Speak into any text field, on this ${deviceNoun()}.`;
  if (loadFailed) {
    return (
      <SettingsSection title="Dictation" description={description}>
        <ValueRow title="Shortcut" description="The dictation settings could not be loaded." />
      </SettingsSection>
    );
  }
  if (!prefs || !backend) return null;

  const fallback = backend.backend === "fallback";
  const press = (t: Target) => (fallback || (target !== null && target !== t) ? undefined : () => void startCapture(t));
  const seenText = seen.length ? formatKeys(seen) : "Press keys…";
  const shortcut = backend.shortcut ?? null;
  const refused = shortcut !== null && !shortcut.registered;
  const listenForFallback = () => {
    setFallbackError(null);
    setListening(true);
  };
  const fallbackNote = refused
    ? "Not working right now. Choose another key."
    : shortcut?.registered
      ? fallback
        ? "In use now, because the shortcuts above are unavailable."
        : "In use now, because this keyboard has no key for the shortcut above."
      : "Used only if the shortcuts above can't run.";
  return (
    <>
      <SettingsSection title="Dictation" description={description}>
        {prefs.migrated_from_legacy && !noticeHidden && (
          <ActionRow
            title="Your dictation shortcut moved"
            description={`Your previous shortcut (${formatFallback(prefs.migrated_from_legacy)}) is now the fallback shortcut, used only when the shortcuts below can't run. Hold to dictate and hands-free now start from the defaults.`}
            actionLabel="Got it"
            onAction={() => setNoticeHidden(true)}
          />
        )}
        {refused && (
          <ActionRow
            title="The fallback shortcut does not work"
            description={`${formatFallback(shortcut.text)} can't be used${shortcut.reason ? `: ${shortcut.reason}` : ""}. Choose another key for the fallback shortcut.`}
            actionLabel="Choose another key"
            onAction={listenForFallback}
            disabled={listening || savingFallback}
          />
        )}
        {fallback && (
          <>
            <ActionRow
              title="The shortcuts can't be heard here"
              description="The hold and hands-free shortcuts need the X server's XInput 2 extension, which this display lacks (or Brisel could not reach the X server). The fallback shortcut works in their place. Check again after changing the display."
              actionLabel={checking ? "Checking…" : "Check again"}
              onAction={() => void checkAgain()}
              disabled={checking}
            />
          </>
        )}
        <ValueRow
          title="Shortcut"
          value={target === "hold" ? seenText : `Hold ${formatKeys(prefs.hold_shortcut?.keys)}`}
          description={
            target === "hold"
              ? "Hold the keys, then release them to save. Esc cancels."
              : fallback
                ? "Not active right now. The fallback shortcut is used."
                : holdTimeText(prefs.hold_shortcut?.keys)
          }
          onPress={press("hold")}
        />
      </SettingsSection>
      <SettingsSection title="More dictation settings">
        <ValueRow
          title="Hands-free"
          value={target === "handsfree" ? seenText : formatKeys(prefs.handsfree_shortcut?.keys)}
          description={target === "handsfree" ? "Hold the hold shortcut and Space, then release to save. Esc cancels." : "Press this to keep listening without holding a key."}
          onPress={press("handsfree")}
        />
        <ValueRow
          title="Fallback shortcut"
          value={listening ? "Listening…" : formatFallback(shortcut?.registered ? shortcut.text : prefs.fallback_shortcut)}
          description={listening ? (fallbackError ?? "Press a modifier (Ctrl, Alt or Shift) plus another key. Esc cancels.") : fallbackNote}
          onPress={listening || savingFallback ? undefined : listenForFallback}
        />
        <ToggleRow
          title="Always show the dictation bar"
          description="Keep the dictation status bar on screen even when you are not dictating."
          value={alwaysShow ?? true}
          disabled={alwaysShow === null}
          onCheckedChange={(on) => void switchAlwaysShow(on)}
        />
        <ValueRow title="Vocabulary" description="Corrections you make while dictating are learned automatically." onPress={() => nav.open("language")} />
        <ValueRow title="Model" description="Dictation uses the transcription model chosen under Models." />
      </SettingsSection>
    </>
  );
}
