import { describe, expect, it } from "vitest";
import { meetingDescription, nameSuggestions, pairSuggestions, voiceRowDescription, type ListedVoice } from "../../src/speakers/speakersLogic";

const voice = (id: string, name: string, named: boolean, extra: Partial<ListedVoice> = {}): ListedVoice => ({
  id,
  name,
  named,
  lines: 1,
  share: 0,
  sessions: 1,
  ...extra,
});

describe("voices card texts", () => {
  it.each([
    [0, "No voices were separated"],
    [1, "One voice was separated"],
    [3, "Three voices were separated"],
    [11, "11 voices were separated"],
  ])("%i voices", (n, start) => expect(meetingDescription(n).startsWith(start)).toBe(true));

  it.each([
    [voice("a", "A", true, { share: 0.62, lines: 14 }), 0, true, "62% of talk time · 14 lines"],
    [voice("b", "B", true, { share: 0.38, lines: 1 }), 1, true, "38% · 1 line"],
    [voice("c", "C", true, { sessions: 1, lines: 2 }), 0, false, "1 meeting · 2 lines"],
    [voice("d", "D", true, { sessions: 3, lines: 1 }), 2, false, "3 meetings · 1 line"],
  ])("%j row %i", (v, i, one, text) => expect(voiceRowDescription(v, i, one)).toBe(text));
});

describe("name suggestions", () => {
  it("gives none when the invitees' first names belong to a named voice", () => {
    const voices = [voice("s1", "Ana", true), voice("s2", "Speaker 2", false)];
    const s = nameSuggestions([[{ name: "Ana Lopez" }], [{ name: "", email: "ana@example.com" }]], voices);
    expect(s).toEqual([]);
    expect(pairSuggestions(voices, s).size).toBe(0);
  });

  it("pairs the unnamed voices in list order, across both calendars, with null answers counting as none", () => {
    const voices = [voice("s1", "Speaker 1", false), voice("s2", "Dana", true), voice("s3", "Speaker 3", false), voice("s4", "Speaker 4", false)];
    const s = nameSuggestions([[{ name: "Ben Ortiz" }], null, [{ name: "Cleo" }, { name: "Ben" }]], voices);
    expect(s).toEqual(["Ben", "Cleo"]);
    expect([...pairSuggestions(voices, s)]).toEqual([
      ["s1", "Ben"],
      ["s3", "Cleo"],
    ]);
  });
});
