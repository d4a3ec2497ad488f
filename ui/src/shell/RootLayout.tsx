// Every route renders inside this layout: the page-wide state holders in their fixed order
// (outermost first), the setup gate and the desktop frame, and the toast area beside them. The
// dictation status window's route is the exception: it renders bare, under the theme alone, since
// that window runs a page of its own beside the main window's and must not start a second set of
// recording holders (a second recovery copy of every take, a second stop handler, start-up recovery).
import * as Tooltip from "@radix-ui/react-tooltip";
import { useEffect } from "react";
import { BrowserRouter, Navigate, Route, Routes, useLocation } from "react-router";
import { AnalyticsConsentProvider } from "../analytics/AnalyticsConsentProvider";
import { ConfigProvider } from "../config/ConfigProvider";
import { DictationHud } from "../dictation-hud/DictationHud";
import { DownloadNotices } from "../downloads/DownloadNotices";
import { OllamaDownloadProvider } from "../downloads/OllamaDownloadProvider";
import { DropOverlay } from "../import/DropOverlay";
import { ImportDialog } from "../import/ImportDialog";
import { ImportDialogProvider } from "../import/ImportDialogProvider";
import { ImportJobProvider } from "../import/ImportJobProvider";
import { ImportRoute } from "../import/ImportRoute";
import { InboxWatcher } from "../import/InboxWatcher";
import { HomePage } from "../home/HomePage";
import { NotFound } from "../not-found/NotFound";
import { OnboardingProvider } from "../onboarding/OnboardingProvider";
import { AskPage } from "../ask/AskPage";
import { MeetingPage } from "../meeting/MeetingPage";
import { SpeakersPage } from "../speakers/SpeakersPage";
import { ProcessingPage } from "../processing/ProcessingPage";
import { PageCopies } from "../settings/privacy/PageCopies";
import { StartRefusals } from "./StartRefusals";
import { PrivacyNotices } from "../settings/privacy/PrivacyNotices";
import { SettingsRouter } from "../settings/SettingsRouter";
import { settingsRoutes } from "../settings/settingsModel";
import { PostProcessingWatcher } from "../recording/state/PostProcessingWatcher";
import { RecordingStateProvider } from "../recording/state/RecordingStateProvider";
import { SidebarProvider } from "../recording/state/SidebarProvider";
import { TranscriptProvider } from "../recording/transcript/TranscriptProvider";
import { ThemeProvider } from "../theme/ThemeProvider";
import { UpdateProvider } from "../updates/UpdateProvider";
import { AppFrame } from "./AppFrame";
import { AppNotices } from "./AppNotices";
import { useShellMoves } from "./shellMoves";
import { Toasts } from "./Toasts";

/** The dictation status window's route. */
export const DICTATION_HUD_PATH = "/dictation-hud";

export function RootLayout() {
  return (
    <BrowserRouter>
      <Layout />
    </BrowserRouter>
  );
}

function Layout() {
  const { pathname } = useLocation();
  useShellMoves();
  if (pathname === DICTATION_HUD_PATH) {
    return (
      <ThemeProvider>
        <DictationHudRoute />
      </ThemeProvider>
    );
  }
  return (
    <>
      <ThemeProvider>
        <AnalyticsConsentProvider>
          <RecordingStateProvider>
            <TranscriptProvider>
              <ConfigProvider>
                <OllamaDownloadProvider>
                  <OnboardingProvider>
                    <UpdateProvider>
                      <SidebarProvider>
                        <Tooltip.Provider delayDuration={400}>
                          <PostProcessingWatcher />
                          <PageCopies />
                          <ImportDialogProvider>
                            <ImportJobProvider>
                              <DownloadNotices />
                              <PrivacyNotices />
                              <AppNotices />
                              <StartRefusals />
                              <AppFrame ready={<ImportParts />}>
                                <Routes>
                                  <Route path="/" element={<HomePage />} />
                                  <Route path="/import" element={<ImportRoute />} />
                                  <Route path="/processing" element={<ProcessingPage />} />
                                  <Route path="/ask" element={<AskPage />} />
                                  <Route path="/meeting-details" element={<MeetingPage />} />
                                  <Route path="/speakers" element={<SpeakersPage />} />
                                  {Object.entries(settingsRoutes).map(([path, key]) => (
                                    <Route key={path} path={path} element={<SettingsRouter key={path} initialPage={key} />} />
                                  ))}
                                  {/* The window opens on the page file itself; it is the home route. */}
                                  <Route path="/index.html" element={<Navigate to="/" replace />} />
                                  <Route path="*" element={<NotFound />} />
                                </Routes>
                              </AppFrame>
                            </ImportJobProvider>
                          </ImportDialogProvider>
                        </Tooltip.Provider>
                      </SidebarProvider>
                    </UpdateProvider>
                  </OnboardingProvider>
                </OllamaDownloadProvider>
              </ConfigProvider>
            </TranscriptProvider>
          </RecordingStateProvider>
        </AnalyticsConsentProvider>
      </ThemeProvider>
      <Toasts />
    </>
  );
}

/** Bringing recordings in, once setup is complete: file drops, the dialog, and files opened with the app. */
function ImportParts() {
  return (
    <>
      <DropOverlay />
      <ImportDialog />
      <InboxWatcher />
    </>
  );
}

/** The status window's page, on a transparent body so the page is all the window shows. */
function DictationHudRoute() {
  useEffect(() => {
    // The root element too: its colour would otherwise fill the window around the panel.
    const clear = [document.documentElement, document.body];
    for (const el of clear) el.classList.add("bg-transparent");
    return () => {
      for (const el of clear) el.classList.remove("bg-transparent");
    };
  }, []);
  return <DictationHud />;
}
