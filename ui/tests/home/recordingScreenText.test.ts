import { describe, expect, it } from "vitest";
import {
  addHeardLanguage,
  clockLabel,
  dueNotice,
  heardLanguageNames,
  levelBars,
  liveRegionText,
  meetingLanguageChoices,
  meetingLanguageFor,
  meetingLanguageLabel,
  soundsNoisy,
  type NoticeInput,
} from "../../src/home/recordingScreenText";
import type { LiveLine } from "../../src/recording/transcript/transcriptBuffer";

describe("clock words", () => {
  it.each([
    [0, "Recorded 0 seconds"],
    [1, "Recorded 1 second"],
    [59, "Recorded 59 seconds"],
    [60, "Recorded 1 minute"],
    [61, "Recorded 1 minute 1 second"],
    [125.9, "Recorded 2 minutes 5 seconds"],
    [3600, "Recorded 1 hour"],
    [3661, "Recorded 1 hour 1 minute"],
    [7322, "Recorded 2 hours 2 minutes"],
  ])("%s s → %s", (seconds, label) => expect(clockLabel(seconds)).toBe(label));

  it.each([
    [59, false, ""],
    [60, false, "Recording, 1 minute"],
    [179, false, "Recording, 2 minutes"],
    [3725, false, "Recording, 1 hour 2 minutes"],
    [600, true, ""],
  ])("live region at %s s (paused %s)", (seconds, paused, text) => expect(liveRegionText(seconds, paused)).toBe(text));
});

describe("level bars", () => {
  it("has 48 bars shaped by the formula", () => {
    expect(levelBars).toHaveLength(48);
    // t = 0: n = 0, so the shortest bar and the faintest opacity.
    expect(levelBars[0]).toEqual({ height: 14, opacity: 0.3, period: 0.9, delay: 0 });
    expect(levelBars[7].period).toBeCloseTo(1.1);
    expect(levelBars[10].delay).toBeCloseTo(0.11);
  });
});

const line = (i: number, confidence: number | undefined, partial = false): LiveLine => ({
  id: `l${i}`,
  text: `line ${i}`,
  timestamp: "",
  sequence_id: i,
  is_partial: partial,
  confidence,
});

describe("notices", () => {
  const base: NoticeInput = { freeBytes: null, seconds: 0, lines: [], dismissed: new Set(), device: "Mac" };

  it("shows the storage notice just below 500 MiB and not at it", () => {
    const notice = dueNotice({ ...base, freeBytes: 524_287_999 });
    expect(notice).toMatchObject({
      kind: "storage",
      tag: "Storage almost full",
      title: "About 83 minutes left",
      body: "When the Mac is full, recording goes on and the audio is held in memory until there is room. Free up 1.5 GB, or move older audio off the Mac.",
      primary: "Manage storage",
      secondary: "Keep recording",
    });
    expect(dueNotice({ ...base, freeBytes: 524_288_000 })).toBeNull();
  });

  // A full disk does not stop the recording, and a notice never says it does; below a minute's
  // room it names no amount to free (how much the disk could give is not known).
  it.each([
    [0, "Storage full", "The disk is full", "the audio is held in memory and written once there is room"],
    [6_291_455, "Storage full", "The disk is full", "Free up space on the Mac within about 5 minutes"],
    [6_291_456, "Storage almost full", "About 1 minute left", "Free up 2 GB"],
    [12_582_912, "Storage almost full", "About 2 minutes left", "recording goes on and the audio is held in memory"],
    [500_000_000, "Storage almost full", "About 79 minutes left", "Free up 1.5 GB"],
  ])("storage texts at %s free bytes", (free, tag, title, body) => {
    const n = dueNotice({ ...base, freeBytes: free })!;
    expect(n.tag).toBe(tag);
    expect(n.title).toBe(title);
    expect(n.body).toContain(body);
    expect(n.body).not.toMatch(/stops|\b1 minutes\b/);
  });

  it("reads a disk that can take no more files as full, naming files, not bytes", () => {
    const n = dueNotice({ ...base, freeBytes: 0, freeFiles: 0 })!;
    expect(n).toMatchObject({ kind: "storage", tag: "Storage full", title: "The Mac can take no more files" });
    expect(n.body).toContain("Delete files you no longer need on the Mac");
    expect(n.body).not.toMatch(/GB/);
  });

  // The meeting's folder moved or lost during the recording: said first, in plain words, with
  // where the recording goes on; a later change shows again after a dismissal.
  it.each([
    ["moved", "Folder moved", "The meeting's folder was moved", "goes along with it, to /r/B-renamed"],
    ["removed", "Folder removed", "The meeting's folder was removed", "Audio that was only in the removed folder is lost"],
    ["unwritable", "Folder read-only", "The meeting's folder cannot be written", "goes on in a new folder, /r/B-renamed"],
    ["disk_removed", "Disk removed", "The disk with the meeting's folder was removed", "Brisel's own folder on this Mac"],
  ])("the folder notice when it was %s", (cause, tag, title, body) => {
    const n = dueNotice({ ...base, freeBytes: 1, folder: { cause, folder: "/r/B-renamed" } })!;
    expect(n).toMatchObject({ kind: "folder", tag, title, primary: "Got it", secondary: null });
    expect(n.body).toContain(body);
    expect(dueNotice({ ...base, freeBytes: 1, folder: { cause, folder: "/r/B" }, dismissed: new Set(["folder"]) })?.kind).toBe("storage");
  });

  it("shows the long notice from 7,200 s until it is dismissed", () => {
    expect(dueNotice({ ...base, seconds: 7_199 })).toBeNull();
    expect(dueNotice({ ...base, seconds: 7_200 })).toMatchObject({ kind: "long", title: "Still recording", secondary: "Stop and save" });
    expect(dueNotice({ ...base, seconds: 9_000, dismissed: new Set(["long"]) })).toBeNull();
  });

  it("takes the first due notice, and the next one once that is dismissed", () => {
    const lines = [line(1, 0.1), line(2, 0.1), line(3, 0.1), line(4, 0.1)];
    const all = { ...base, freeBytes: 1, seconds: 8_000, lines };
    expect(dueNotice(all)?.kind).toBe("storage");
    expect(dueNotice({ ...all, dismissed: new Set(["storage"]) })?.kind).toBe("long");
    expect(dueNotice({ ...all, dismissed: new Set(["storage", "long"]) })).toMatchObject({ kind: "noisy", primary: "Got it", secondary: null });
    expect(dueNotice({ ...all, dismissed: new Set(["storage", "long", "noisy"]) })).toBeNull();
  });

  it.each<[string, LiveLine[], boolean]>([
    ["three low final lines and a partial one", [line(1, 0.2), line(2, 0.2), line(3, 0.2), line(4, 0.2, true)], false],
    ["three of four below 0.5", [line(1, 0.9), line(2, 0.2), line(3, 0.49), line(4, 0.1)], true],
    ["two of four below 0.5", [line(1, 0.9), line(2, 0.2), line(3, 0.5), line(4, 0.1)], false],
    ["only the last four count", [line(1, 0.1), line(2, 0.1), line(3, 0.9), line(4, 0.9), line(5, 0.1), line(6, 0.1)], false],
    ["lines without a confidence are skipped", [line(1, 0.1), line(2, undefined), line(3, 0.1), line(4, 0.1), line(5, 0.9)], true],
  ])("noisy: %s", (_, lines, noisy) => expect(soundsNoisy(lines)).toBe(noisy));
});

describe("meeting language", () => {
  it.each([
    [[], ""],
    [["da"], "Danish"],
    [["da", "en"], "Danish and English"],
    [["da", "en", "de"], "Danish, English and German"],
    [["fr", "en"], "FR and English"],
  ])("heard %o → %s", (codes, names) => expect(heardLanguageNames(codes)).toBe(names));

  it("says what auto-detect hears", () => {
    expect(meetingLanguageChoices([])[0].subLine).toBe("Follows whoever speaks.");
    expect(meetingLanguageChoices(["da", "en"])[0].subLine).toBe("Follows whoever speaks. Now hearing Danish and English.");
    expect(meetingLanguageChoices([]).map((c) => c.label)).toEqual(["Auto-detect", "Dansk", "English", "Deutsch"]);
  });

  it.each<[Parameters<typeof meetingLanguageLabel>, string]>([
    [["en", ["da", "de"], false, "Mac"], "EN · on this Mac"],
    [["auto", ["da", "en"], false, "Mac"], "DA · EN · on this Mac"],
    [["auto", [], true, "Mac"], "cloud"],
    [["de", [], true, "Mac"], "DE · cloud"],
  ])("label %o → %s", (args, label) => expect(meetingLanguageLabel(...args)).toBe(label));

  it.each([
    ["en", "en"],
    ["da", "da"],
    ["auto-translate", "auto"],
    ["fr", "auto"],
  ])("page-wide %s → meeting %s", (selected, meeting) => expect(meetingLanguageFor(selected)).toBe(meeting));

  it("keeps the first three heard languages, each once", () => {
    let heard: readonly string[] = [];
    for (const l of ["da", "da", null, "en", "de", "fr"]) heard = addHeardLanguage(heard, l);
    expect(heard).toEqual(["da", "en", "de"]);
  });
});
