// Every route renders inside this layout: the page-wide state holders in their fixed order, the
// setup gate and the desktop frame.
import { BrowserRouter, Navigate, Route, Routes } from "react-router";
import { ConfigProvider } from "../config/ConfigProvider";
import { HomePage } from "../home/HomePage";
import { NotFound } from "../not-found/NotFound";
import { PostProcessingWatcher } from "../recording/state/PostProcessingWatcher";
import { RecordingStateProvider } from "../recording/state/RecordingStateProvider";
import { SidebarProvider } from "../recording/state/SidebarProvider";
import { TranscriptProvider } from "../recording/transcript/TranscriptProvider";

export function RootLayout() {
  return (
    <BrowserRouter>
      <RecordingStateProvider>
        <TranscriptProvider>
          <ConfigProvider>
            <SidebarProvider>
              <PostProcessingWatcher />
              <Routes>
                <Route path="/" element={<HomePage />} />
                {/* The window opens on the page file itself; it is the home route. */}
                <Route path="/index.html" element={<Navigate to="/" replace />} />
                <Route path="*" element={<NotFound />} />
              </Routes>
            </SidebarProvider>
          </ConfigProvider>
        </TranscriptProvider>
      </RecordingStateProvider>
    </BrowserRouter>
  );
}
