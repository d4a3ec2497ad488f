// Answers the back end's questions about the page's own copies (pageCopies.ts) for as long as the
// main window runs; it tells the back end it is there when it mounts.
import { useEffect } from "react";
import { useIpcEvent } from "../../home/useIpcEvent";
import { invoke } from "../../lib/ipc";
import { useSidebar } from "../../recording/state/SidebarProvider";
import { recoveryStore } from "../../recording/transcript/RecoveryStore";
import { saveUnsavedCopies, tellRecoveryFailed } from "../../recording/transcript/startupRecovery";
import { summaryLanguageStore } from "../../recording/transcript/summaryLanguageStore";
import { answerRequest, type PageCopiesRequest } from "./pageCopies";

export function PageCopies() {
  const sidebar = useSidebar();
  useEffect(() => {
    invoke("page_copies_ready").catch((e) => console.warn("[page copies] not announced:", e));
  }, []);
  useIpcEvent<PageCopiesRequest>("page-copies-request", (asked) => {
    void answerRequest(
      {
        invoke,
        store: recoveryStore,
        storages: [window.localStorage, window.sessionStorage],
        saveUnsaved: () =>
          saveUnsavedCopies({
            invoke,
            store: recoveryStore,
            applyPinnedDefault: (id) => summaryLanguageStore.applyPinnedDefault(id),
            refetchMeetings: () => sidebar.refetchMeetings(),
            navigate: () => {},
            tellFailed: tellRecoveryFailed,
            now: Date.now,
          }),
      },
      asked,
    ).catch((e) => console.error("[page copies] not answered:", e));
  });
  return null;
}
