// The meeting language: one value shared by every instance of the menu, outliving the page.
import { useSyncExternalStore } from "react";
import type { MeetingLanguage } from "./recordingScreenText";

let current: MeetingLanguage = "auto";
const listeners = new Set<() => void>();

export const meetingLanguageStore = {
  get: (): MeetingLanguage => current,
  set(language: MeetingLanguage): void {
    if (language === current) return;
    current = language;
    for (const l of listeners) l();
  },
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
};

export function useMeetingLanguage(): MeetingLanguage {
  return useSyncExternalStore(meetingLanguageStore.subscribe, meetingLanguageStore.get);
}
