// What the back end keeps to tell once about removals it could not finish: an erasure or
// delete-everything the end of the program cut off, and cloud recordings of deleted meetings the
// service would not delete. Taken when the window starts and whenever the back end adds one.
import { useCallback, useEffect } from "react";
import { toast } from "sonner";
import { useIpcEvent } from "../../home/useIpcEvent";
import { invoke } from "../../lib/ipc";

interface Notice {
  kind: string;
  count: number;
}

/** The toast's title and description for a notice; null for a kind this page does not know. */
export function noticeText(n: Notice): { title: string; description: string } | null {
  if (n.kind === "erasure-cut-off") {
    return {
      title: "A removal was cut off",
      description: "Brisel stopped before it finished removing a person from your meetings. Run the removal again in Privacy settings to finish it.",
    };
  }
  if (n.kind === "wipe-cut-off") {
    return {
      title: "Delete everything was cut off",
      description: "Brisel stopped before it finished deleting your data. Run Delete everything again in Privacy settings to finish it.",
    };
  }
  if (n.kind === "cloud-deletion-given-up") {
    const one = n.count === 1;
    return {
      title: one ? "Brisel Cloud still holds a deleted meeting" : `Brisel Cloud still holds ${n.count} deleted meetings`,
      description: `The service refused to delete ${one ? "its recording and transcript" : "their recordings and transcripts"}, and Brisel has stopped asking. Ask Brisel Cloud to delete them.`,
    };
  }
  return null;
}

export function PrivacyNotices() {
  const take = useCallback(() => {
    invoke<Notice[]>("take_privacy_notices").then(
      (notices) => {
        for (const n of notices ?? []) {
          const text = noticeText(n);
          if (text) toast.error(text.title, { id: `privacy-${n.kind}`, description: text.description, duration: Infinity });
        }
      },
      (e) => console.warn("[privacy] notices not read:", e),
    );
  }, []);
  useEffect(take, [take]);
  useIpcEvent("privacy-notice", take);
  return null;
}
