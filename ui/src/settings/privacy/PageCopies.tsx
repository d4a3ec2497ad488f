// Answers the back end's questions about the page's own copies (pageCopies.ts) for as long as the
// main window runs; it tells the back end it is there when it mounts. A copy whose save was refused
// while a removal ran is saved once the back end says the removals have answered.
import { useEffect } from "react";
import { useIpcEvent } from "../../home/useIpcEvent";
import { invoke } from "../../lib/ipc";
import { useSidebar } from "../../recording/state/SidebarProvider";
import { recoveryStore } from "../../recording/transcript/RecoveryStore";
import { saveUnsavedCopies, startupRecoveryOnce, tellRecoveryFailed, type RecoveryDeps } from "../../recording/transcript/startupRecovery";
import { summaryLanguageStore } from "../../recording/transcript/summaryLanguageStore";
import { answerRequest, PAGE_COPIES_REQUEST, type PageCopiesRequest } from "./pageCopies";

export function PageCopies() {
  const sidebar = useSidebar();
  const recovery = (): RecoveryDeps => ({
    invoke,
    store: recoveryStore,
    applyPinnedDefault: (id) => summaryLanguageStore.applyPinnedDefault(id),
    refetchMeetings: () => sidebar.refetchMeetings(),
    // The user stays where they are: the meeting is in the list.
    navigate: () => {},
    tellFailed: tellRecoveryFailed,
    now: Date.now,
  });
  useIpcEvent<PageCopiesRequest>(PAGE_COPIES_REQUEST, (asked) => {
    void answerRequest(
      {
        invoke,
        store: recoveryStore,
        storages: [window.localStorage, window.sessionStorage],
        saveUnsaved: () => saveUnsavedCopies(recovery()),
      },
      asked,
    ).catch((e) => console.error("[page copies] not answered:", e));
  });
  // What was kept while a removal ran is saved now, as the start-up saves it (never a live take's).
  useIpcEvent<null>("removals-answered", () => {
    void startupRecoveryOnce(recovery());
  });
  // After the listeners: a page loaded again is asked at once every question still open.
  useEffect(() => {
    invoke("page_copies_ready").catch((e) => console.warn("[page copies] not announced:", e));
  }, []);
  return null;
}
