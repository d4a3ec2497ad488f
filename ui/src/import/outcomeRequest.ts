// Asking for an imported meeting's outcome, in the language the session service would choose.
import { invoke } from "../lib/ipc";
import { summaryLanguageStore } from "../recording/transcript/summaryLanguageStore";

interface SessionLines {
  lines?: { text?: string }[];
}

/** Reads the session, resolves the outcome language from its lines, and starts the write-up. */
export async function writeOutcome(meetingId: string): Promise<void> {
  let summaryLanguage: string | null = null;
  try {
    const session = await invoke<SessionLines>("api_get_session", { meetingId });
    const texts = (session?.lines ?? []).map((l) => l.text ?? "").filter(Boolean);
    summaryLanguage = await summaryLanguageStore.resolveForWrite(meetingId, texts);
  } catch (e) {
    console.warn("Summary language unavailable; the model follows the transcript:", e);
  }
  await invoke("api_write_outcome", { meetingId, summaryLanguage });
}
