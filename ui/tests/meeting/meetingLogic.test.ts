import { describe, expect, it } from "vitest";
import {
  clockText,
  correctionSteps,
  DANISH_MISSING_NOTE,
  gapText,
  isQuiet,
  replaceWholeWord,
  retranscribeEngineFor,
  tabFromQuery,
  TOLMAR_DANISH_ONLY_NOTE,
  transcriptRows,
  type Line,
} from "../../src/meeting/meetingLogic";

describe("retranscribeEngineFor", () => {
  it.each([
    ["da", "parakeet", true, { provider: "tolmar", language: null, label: "tolmar (Danish)", note: null }],
    ["da", "tolmar", false, { provider: "tolmar", language: null, label: "tolmar (Danish)", note: null }],
    ["da", "localWhisper", false, { provider: "localWhisper", language: "da", label: "Whisper", note: DANISH_MISSING_NOTE }],
    ["da", "parakeet", false, { provider: "parakeet", language: null, label: "Parakeet", note: DANISH_MISSING_NOTE }],
    ["auto", "tolmar", false, { provider: "tolmar", language: null, label: "tolmar (Danish)", note: null }],
    [null, null, false, { provider: null, language: null, label: "the current engine", note: null }],
    ["auto-translate", "localWhisper", false, { provider: "localWhisper", language: null, label: "Whisper", note: null }],
    ["fr", "tolmar", true, { provider: "localWhisper", language: "fr", label: "Whisper", note: TOLMAR_DANISH_ONLY_NOTE }],
    ["fr", "localWhisper", false, { provider: "localWhisper", language: "fr", label: "Whisper", note: null }],
    ["fr", "parakeet", false, { provider: "parakeet", language: null, label: "Parakeet", note: null }],
    ["fr", "cloudy", false, { provider: "cloudy", language: null, label: "cloudy", note: null }],
  ])("%s with %s (Danish model %s)", (language, provider, installed, choice) =>
    expect(retranscribeEngineFor(language, provider, installed)).toEqual(choice),
  );
});

const line = (id: string, t: number | null, extra: Partial<Line> = {}): Line => ({ id, t, text: id, ...extra });

describe("transcript rows", () => {
  it("puts a gap before the first line at or after it, past lines without a time, and leftovers last", () => {
    const rows = transcriptRows(
      [line("a", 5), line("b", null), line("c", 20)],
      [
        { t: 30, duration: 4, reason: "paused" },
        { t: 0, duration: 5, reason: "no input" },
        { t: 12, duration: 2, reason: "muted" },
      ],
    );
    expect(rows.map((r) => (r.kind === "line" ? r.line.id : `gap@${r.gap.t}`))).toEqual(["gap@0", "a", "b", "gap@12", "c", "gap@30"]);
  });

  it.each([
    [{ t: 0, duration: 42.4, reason: "paused" }, "Gap · 42 s · paused"],
    [{ t: 0, duration: 120, reason: "muted" }, "Gap · 2 min · muted"],
    [{ t: 0, duration: 125.6, reason: "muted" }, "Gap · 2 min 6 · muted"],
  ])("%j reads %s", (gap, text) => expect(gapText(gap)).toBe(text));
});

describe("isQuiet", () => {
  const unsure = (id: string, extra: Partial<Line> = {}) => line(id, 0, { lowConfidence: true, ...extra });
  it.each([
    ["3 of 3 need checking", [unsure("a"), unsure("b"), unsure("c")], true],
    ["2 of 2 is too few lines", [unsure("a"), unsure("b")], false],
    ["4 of 5 is four in five", [unsure("a"), unsure("b"), unsure("c"), unsure("d"), line("e", 0)], true],
    ["an edited line no longer needs checking", [unsure("a"), unsure("b"), unsure("c", { edited: true })], false],
  ])("%s", (_name, lines, quiet) => expect(isQuiet(lines)).toBe(quiet));
});

describe("replaceWholeWord", () => {
  it.each([
    ["exact case wins over an earlier any-case match", "bob met Bob", "Bob", "Rob", "bob met Rob"],
    ["any case when there is no exact match", "I met BOB today", "Bob", "Rob", "I met Rob today"],
    ["only inside a longer word leaves the text", "Bobby came", "Bob", "Rob", "Bobby came"],
    ["skips the longer word for a later whole one", "Bobby and Bob", "Bob", "Rob", "Bobby and Rob"],
    ["punctuation is a word boundary", "(bob), yes", "bob", "Rob", "(Rob), yes"],
    ["letters beyond ASCII are word characters", "Søren", "Sø", "X", "Søren"],
  ])("%s", (_name, text, word, option, out) => expect(replaceWholeWord(text, word, option)).toBe(out));
});

describe("saveCorrection steps", () => {
  const speakers = [
    { id: "s1", name: "Speaker 1" },
    { id: "s2", name: "Ana" },
    { id: "s3", name: null },
  ];
  const target = { lineId: "l1", speakerId: "s1", text: "hello there" };
  it.each([
    [
      "speaker only, every line: rename alone",
      { text: "hello there", speakerId: "s2", everyLineFromVoice: true },
      [{ kind: "renameSpeaker", speakerId: "s1", displayName: "Ana" }],
    ],
    [
      "speaker and text, every line: rename, then the text without a speaker",
      { text: "hello here", speakerId: "s2", everyLineFromVoice: true },
      [
        { kind: "renameSpeaker", speakerId: "s1", displayName: "Ana" },
        { kind: "editLine", lineId: "l1", text: "hello here", speakerId: null },
      ],
    ],
    [
      "speaker only, this line only",
      { text: "hello there", speakerId: "s2", everyLineFromVoice: false },
      [{ kind: "editLine", lineId: "l1", text: null, speakerId: "s2" }],
    ],
    [
      "a chosen speaker without a name is kept on the line",
      { text: "hello there", speakerId: "s3", everyLineFromVoice: true },
      [{ kind: "editLine", lineId: "l1", text: null, speakerId: "s3" }],
    ],
    ["blanks count as unchanged", { text: "   ", speakerId: "s1", everyLineFromVoice: true }, []],
    ["the same text with other spacing is unchanged", { text: " hello there ", speakerId: null, everyLineFromVoice: true }, []],
    [
      "vocabulary goes only with a changed text and a picked option",
      { text: "hello Bo", speakerId: null, everyLineFromVoice: true, addToVocabulary: false },
      [{ kind: "editLine", lineId: "l1", text: "hello Bo", speakerId: null, addToVocabulary: false }],
    ],
    [
      "no vocabulary flag for a speaker change alone",
      { text: "hello there", speakerId: "s2", everyLineFromVoice: false, addToVocabulary: true },
      [{ kind: "editLine", lineId: "l1", text: null, speakerId: "s2" }],
    ],
  ])("%s", (_name, correction, steps) => expect(correctionSteps(target, correction, speakers)).toEqual(steps));

  it("a line without a speaker takes the chosen one on this line even with every line on", () => {
    expect(correctionSteps({ lineId: "l1", speakerId: null, text: "x" }, { text: "x", speakerId: "s2", everyLineFromVoice: true }, speakers)).toEqual([
      { kind: "editLine", lineId: "l1", text: null, speakerId: "s2" },
    ]);
  });
});

describe("clockText", () => {
  it.each([
    [null, ""],
    [-1, ""],
    [Number.NaN, ""],
    [Infinity, ""],
    [0, "00:00"],
    [65.9, "01:05"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
  ])("%s is %j", (s, text) => expect(clockText(s)).toBe(text));
});

describe("tabFromQuery", () => {
  it.each([
    ["transcript", "transcript"],
    ["notes", "notes"],
    ["summary", "outcome"],
    [null, "outcome"],
  ] as const)("%s opens %s", (value, tab) => expect(tabFromQuery(value)).toBe(tab));
});
