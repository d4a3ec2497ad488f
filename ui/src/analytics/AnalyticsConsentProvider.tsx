// Holds the user's consent to usage analytics for the main window's pages. On mount it reads the
// consent from "analytics.json"; when the user shares usage data it starts analytics, and on unload
// reports the page-side session end and closes the back-end session.
import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { Analytics } from "./Analytics";
import { readConsent, startAnalyticsAtLaunch } from "./launch";

export interface AnalyticsConsentValue {
  isAnalyticsOptedIn: boolean;
  setIsAnalyticsOptedIn: (value: boolean) => void;
}

const AnalyticsConsentContext = createContext<AnalyticsConsentValue>({
  isAnalyticsOptedIn: false,
  setIsAnalyticsOptedIn: () => {},
});

/** The consent; outside the provider sharing reads as off and setting it does nothing. */
export function useAnalyticsConsent(): AnalyticsConsentValue {
  return useContext(AnalyticsConsentContext);
}

export function AnalyticsConsentProvider({ children }: { children: ReactNode }) {
  const [isAnalyticsOptedIn, setIsAnalyticsOptedIn] = useState(false);

  useEffect(() => {
    let cancelled = false;
    let onUnload: (() => void) | null = null;
    void (async () => {
      try {
        const consent = await readConsent();
        if (cancelled) return;
        setIsAnalyticsOptedIn(consent);
        if (!consent) return;
        const sessionId = await startAnalyticsAtLaunch();
        if (cancelled || !Analytics.initialized) return;
        onUnload = () => {
          void (async () => {
            if (sessionId) await Analytics.trackSessionEnded(sessionId);
            await Analytics.cleanup();
          })();
        };
        window.addEventListener("beforeunload", onUnload);
      } catch (e) {
        console.error("[AnalyticsConsent] Failed to read usage data consent:", e);
      }
    })();
    return () => {
      cancelled = true;
      if (onUnload) window.removeEventListener("beforeunload", onUnload);
    };
  }, []);

  const value = useMemo(() => ({ isAnalyticsOptedIn, setIsAnalyticsOptedIn }), [isAnalyticsOptedIn]);
  return <AnalyticsConsentContext.Provider value={value}>{children}</AnalyticsConsentContext.Provider>;
}
