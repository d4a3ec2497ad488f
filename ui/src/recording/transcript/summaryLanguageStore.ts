// The language a meeting's outcome is written in: the pinned default, the language chosen for a
// meeting, and the language detected from its lines. The back end keeps a meeting's languages in
// its metadata; when it can only keep them on this device it says so ("local_fallback"), and the
// page then holds the value in local storage, where it is the one that counts.
import { normalizeOutcomeLanguage } from "../../config/outcomeLanguages";
import { invoke as ipcInvoke } from "../../lib/ipc";

export const PINNED_DEFAULT_KEY = "summaryLanguageDefault";
export const chosenFallbackKey = (meetingId: string) => `summaryLanguageFallback:${meetingId}`;
export const detectedFallbackKey = (meetingId: string) => `detectedSummaryLanguageFallback:${meetingId}`;

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Storage = Pick<globalThis.Storage, "getItem" | "setItem" | "removeItem">;

/** A meeting language as the back end answers it: a plain value, or the value and where it is kept. */
type LanguageAnswer = string | null | { language?: string | null; storage?: string };

interface StoredLanguage {
  language: string | null;
  local: boolean;
}

function readAnswer(answer: LanguageAnswer | undefined): StoredLanguage {
  if (answer !== null && typeof answer === "object") {
    return { language: normalizeOutcomeLanguage(answer.language), local: answer.storage === "local_fallback" };
  }
  return { language: normalizeOutcomeLanguage(answer), local: false };
}

export interface Detection {
  language: string | null;
  reason: string | null;
}

export interface SummaryLanguageStore {
  pinnedDefault(): string | null;
  detect(texts: readonly string[]): Promise<Detection>;
  applyPinnedDefault(meetingId: string): Promise<string | null>;
  detectAndCache(meetingId: string, texts: readonly string[]): Promise<string | null>;
  resolveForWrite(meetingId: string, texts: readonly string[]): Promise<string | null>;
}

export function createSummaryLanguageStore(invoke: Invoke, storage: () => Storage): SummaryLanguageStore {
  // Keeps (or forgets) the device copy as the back end's answer says; answers the value that counts.
  const settle = (key: string, answer: StoredLanguage, value: string | null): string | null => {
    if (!answer.local) {
      storage().removeItem(key);
      return value;
    }
    try {
      if (value === null) storage().removeItem(key);
      else storage().setItem(key, value);
    } catch {
      throw new Error("Failed to save summary language on this device");
    }
    return value;
  };

  // A stored meeting language: the back end's, or the device copy when the back end could only keep it here.
  const readStored = async (cmd: string, meetingId: string, key: string): Promise<string | null> => {
    const answer = readAnswer(await invoke<LanguageAnswer>(cmd, { meetingId }));
    if (answer.local) return normalizeOutcomeLanguage(storage().getItem(key));
    storage().removeItem(key);
    return answer.language;
  };

  const store: SummaryLanguageStore = {
    pinnedDefault() {
      try {
        return normalizeOutcomeLanguage(storage().getItem(PINNED_DEFAULT_KEY));
      } catch {
        return null;
      }
    },

    async detect(texts) {
      const answer = await invoke<{ language?: string | null; reason?: string | null } | null>(
        "api_detect_transcript_summary_language",
        { transcriptTexts: [...texts] },
      );
      return { language: normalizeOutcomeLanguage(answer?.language), reason: answer?.reason ?? null };
    },

    async applyPinnedDefault(meetingId) {
      const pinned = store.pinnedDefault();
      if (!pinned) return null;
      const answer = await invoke<LanguageAnswer>("api_save_meeting_summary_language", { meetingId, summaryLanguage: pinned });
      settle(chosenFallbackKey(meetingId), readAnswer(answer), pinned);
      return pinned;
    },

    async detectAndCache(meetingId, texts) {
      const { language } = await store.detect(texts);
      if (!language) return null;
      const answer = await invoke<LanguageAnswer>("api_save_meeting_detected_summary_language", {
        meetingId,
        detectedSummaryLanguage: language,
      });
      return settle(detectedFallbackKey(meetingId), readAnswer(answer), language);
    },

    async resolveForWrite(meetingId, texts) {
      try {
        const chosen = await readStored("api_get_meeting_summary_language", meetingId, chosenFallbackKey(meetingId));
        if (chosen) return chosen;
      } catch (e) {
        console.warn("[summary-language] chosen language not read:", e);
      }
      try {
        const detected = await readStored("api_get_meeting_detected_summary_language", meetingId, detectedFallbackKey(meetingId));
        if (detected) return detected;
      } catch (e) {
        console.warn("[summary-language] detected language not read:", e);
      }
      if (texts.length === 0) return null;
      try {
        return await store.detectAndCache(meetingId, texts);
      } catch (e) {
        console.warn("[summary-language] detection failed:", e);
        return null;
      }
    },
  };
  return store;
}

export const summaryLanguageStore = createSummaryLanguageStore(ipcInvoke, () => window.localStorage);
