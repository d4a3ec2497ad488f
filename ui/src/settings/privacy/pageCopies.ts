// The page's side of a removal: the back end cannot reach the web view's own storage, so it asks
// the page (the event "page-copies-request") and waits for its answer. Before an erasure the page
// saves the recordings it keeps unsaved for the next start, so the removal sees their meetings;
// after a removal it drops its copies and stored values of the meetings removed, and those that
// name the person (the back end, which knows the name, says which).
import { declinedKey } from "../../meeting/outcomeLogic";
import type { RecoveryStore } from "../../recording/transcript/RecoveryStore";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** The back end's question to the pages about their copies. */
export const PAGE_COPIES_REQUEST = "page-copies-request";

/**
 * Whether a question is a removal's ask to forget: every removal of meetings (a delete from any
 * caller, an erasure, delete-everything, a retention sweep) asks it once their rows are gone, so
 * the pages' list of meetings is older than the library from then until it is read again.
 */
export const isForget = (asked: unknown): boolean => (asked as { action?: unknown } | null)?.action === "forget";

/** How soon a page reads the library again when its read after a removal's ask to forget failed. */
export const READ_AGAIN_AFTER_REMOVAL_MS = 2_000;

export interface PageCopiesRequest {
  request: string;
  action: "save" | "forget";
}

export interface PageCopiesDeps {
  invoke: Invoke;
  store: Pick<RecoveryStore, "everyCopy" | "deleteMeeting" | "rewriteLeft">;
  /** The web view's stores of small values: localStorage and sessionStorage. */
  storages: Pick<Storage, "length" | "key" | "getItem" | "removeItem">[];
  /** Saves the copies not saved yet; answers how many could not be. */
  saveUnsaved(): Promise<number>;
}

interface Verdict {
  copies: string[];
  keys: string[];
}

/** Values that hold a person's name (a declined speaker guess holds the guessed name). */
const NAMING_PREFIXES = [declinedKey("")];

/**
 * Every stored value. Those that may hold a name say so: a question the back end asks again at a
 * later start no longer knows the name to look for (it keeps none), and drops them all.
 */
function values(storages: PageCopiesDeps["storages"]): { key: string; value: string; mayName: boolean }[] {
  const out: { key: string; value: string; mayName: boolean }[] = [];
  for (const s of storages) {
    for (let i = 0; i < s.length; i++) {
      const key = s.key(i);
      if (key !== null) out.push({ key, value: s.getItem(key) ?? "", mayName: NAMING_PREFIXES.some((p) => key.startsWith(p)) });
    }
  }
  return out;
}

async function forget(deps: PageCopiesDeps, request: string): Promise<void> {
  const copies = await deps.store.everyCopy();
  const verdict = await deps.invoke<Verdict>("page_copies_report", {
    request,
    copies: copies.map(({ meeting, lines }) => ({
      id: meeting.meetingId,
      folder: meeting.folderPath ?? "",
      text: [JSON.stringify(meeting), ...lines.map((l) => JSON.stringify(l))].join("\n"),
      // Saved: the library has its meeting, so this is not the only copy of a recording.
      saved: meeting.savedToSQLite === true,
    })),
    values: values(deps.storages),
  });
  for (const key of verdict.keys) for (const s of deps.storages) s.removeItem(key);
  // Only what was reported goes, even after delete-everything: a recording started since (the
  // answer may come late) keeps its copy.
  if (verdict.copies.length > 0) {
    for (const id of verdict.copies) await deps.store.deleteMeeting(id);
    // The web view's file still holds the removed records' bytes until it is written anew.
    await deps.store.rewriteLeft();
  }
}

/**
 * Does what the back end asked and answers it; an answer goes back whatever fails on the way, and
 * says so when the copies could not be dropped (the back end then asks again).
 */
export async function answerRequest(deps: PageCopiesDeps, { request, action }: PageCopiesRequest): Promise<void> {
  if (action === "save") {
    let unsaved = 0;
    try {
      unsaved = await deps.saveUnsaved();
    } catch (e) {
      console.error("[page copies] the unsaved copies were not saved:", e);
      unsaved = 1;
    }
    await deps.invoke("page_copies_saved", { request, unsaved });
    return;
  }
  let dropped = false;
  try {
    await forget(deps, request);
    dropped = true;
  } catch (e) {
    console.error("[page copies] the copies of the removed meetings were not dropped:", e);
  } finally {
    await deps.invoke("page_copies_done", { request, dropped });
  }
}

/**
 * A removal's refusal when this page did not say in time whether it keeps a recording unsaved (it
 * was stalled, or loaded again): nothing was removed, and asking again is safe (the back end's text).
 */
export const PAGES_DID_NOT_ANSWER = "Brisel's window did not answer in time, so nothing was removed. Try again.";

/** The erasure's refusal while a recording the page keeps could not be saved (the back end's text). */
export const UNSAVED_COPY_REFUSAL =
  "A recording is waiting to be saved, and the removal would miss it. Save it again or discard it on the Privacy page, then remove the person.";

/**
 * Gives up the recordings the page keeps unsaved: their copies go, and so does each one's folder
 * when it belongs to no saved meeting (the back end refuses a saved meeting's folder).
 */
export async function discardUnsaved(invoke: Invoke, store: Pick<RecoveryStore, "getAllMeetings" | "deleteMeeting">): Promise<number> {
  const unsaved = await store.getAllMeetings();
  for (const copy of unsaved) {
    if (copy.folderPath) {
      await invoke("api_discard_recording_folder", { folderPath: copy.folderPath, recordingId: copy.recordingId ?? null }).catch((e) =>
        console.warn("[page copies] folder kept:", e),
      );
    }
    await store.deleteMeeting(copy.meetingId);
  }
  return unsaved.length;
}
