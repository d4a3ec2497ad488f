import { beforeEach, describe, expect, it } from "vitest";
import {
  applyUncertainOption,
  cleanInviteNames,
  doneKey,
  outcomeRecap,
  readDone,
  sendRows,
  showAddDestination,
  speakerGuess,
  uncertainCandidate,
  uncertainWordKind,
  uncertainWordPrompt,
  voiceBadge,
  type Destination,
} from "../../src/meeting/outcomeLogic";
import type { Line } from "../../src/meeting/meetingLogic";

const dest = (id: string, name: string, enabled = true, url = `https://${id}.example.com/hook`): Destination => ({ id, name, url, enabled });

describe("sendRows", () => {
  it("lists Notion, then Slack, then the rest between Mail and PDF, and hides Add a destination", () => {
    const list = [dest("a", "Team Slack"), dest("b", "Notion notes"), dest("c", "CRM", true, "not a url")];
    const rows = sendRows(list, true);
    expect(rows.map((r) => [r.label, r.sub])).toEqual([
      ["Mail", "recap"],
      ["Notion notes", "b.example.com"],
      ["Team Slack", "a.example.com"],
      ["CRM", "not a url"],
      ["PDF", "consent record"],
      ["Word", ""],
      ["Copy", "text"],
    ]);
    expect(showAddDestination(list)).toBe(false);
  });

  it("leaves out a disabled Slack and then offers Add a destination", () => {
    const list = [dest("a", "Slack", false)];
    expect(sendRows(list, false).map((r) => r.label)).toEqual(["Mail", "PDF", "Word", "Copy"]);
    expect(showAddDestination(list)).toBe(true);
  });
});

describe("outcomeRecap", () => {
  it("marks the ticked second action and adds owners", () => {
    const recap = outcomeRecap(
      {
        title: "Budget",
        startedAt: "2026-03-03T10:00:00",
        duration: 2520,
        outcome: {
          summary: "  We agreed.  ",
          decisions: [{ text: "Keep it" }],
          actions: [{ text: "Draft", owner: "Ana" }, { text: "Send it" }],
        },
      },
      new Set([1]),
    );
    expect(recap).toBe(
      ["Budget", "Tuesday 3 March · 42 min", "", "We agreed.", "", "Decided", "- Keep it", "", "To do", "- [ ] Draft · Ana", "- [x] Send it"].join("\n"),
    );
  });

  it("leaves out blank summaries and empty lists", () => {
    expect(outcomeRecap({ title: "T", startedAt: "2026-03-03T10:00:00", duration: 0, outcome: { summary: "  " } }, new Set())).toBe("T\nTuesday 3 March");
  });
});

describe("ticked actions", () => {
  beforeEach(() => localStorage.clear());
  it.each([
    ["[0,2]", [0, 2]],
    ["not json", []],
    ['{"a":1}', []],
  ])("%s reads as %j", (stored, done) => {
    localStorage.setItem(doneKey("m"), stored);
    expect([...readDone("m")]).toEqual(done);
  });
});

describe("invite names and the speaker guess", () => {
  it("drops blanks, removed people, the user's own words and repeats ignoring case", () => {
    expect(cleanInviteNames([" Ana ", "", "me", "I", "Myself", "you", "[removed] 3", "ana", "Ben", 7])).toEqual(["Ana", "Ben"]);
  });

  const me = { id: "speaker-me", name: "Me", named: true, share: 0.5 };
  const other = { id: "s1", name: "Speaker 1", named: false, share: 0.5 };
  it.each([
    ["an invite of me and one name asks for it", [me, other], ["me", "Ana"], null, "Ana"],
    ["a declined name is not asked again", [me, other], ["Ana"], "Ana", null],
    ["two names are too many", [me, other], ["Ana", "Ben"], null, null],
    ["a named other voice needs no guess", [me, { ...other, named: true, name: "Cleo" }], ["Ana"], null, null],
    ["without the user's voice there is no guess", [other, { ...other, id: "s2" }], ["Ana"], null, null],
    ["a speaker already carrying the name", [me, { ...other, name: "ana" }], ["Ana"], null, null],
  ])("%s", (_name, voices, invite, declined, asked) => {
    const guess = speakerGuess(voices, cleanInviteNames(invite), declined);
    expect(guess?.name ?? null).toBe(asked);
    if (asked) expect(guess?.voice.id).toBe("s1");
  });

  it.each([
    [{ name: "ana", named: true }, "A"],
    [{ name: "Speaker 12", named: false }, "12"],
  ])("badge of %j is %s", (voice, badge) => expect(voiceBadge(voice)).toBe(badge));
});

describe("uncertain word prompt", () => {
  const l = (id: string, text: string, extra: Partial<Line>): Line => ({ id, t: 65, text, lowConfidence: true, ...extra });

  it.each([
    ["a capital not opening the line is a name", { text: "we met Bo today", uncertainWord: "Bo" }, "name"],
    ["a capital opening the line is a word", { text: "  bo said hi", uncertainWord: "Bo" }, "word"],
    ["a small letter is a word", { text: "the kubernetes pod", uncertainWord: "kubernetes" }, "word"],
  ])("%s", (_name, line, kind) => expect(uncertainWordKind(line)).toBe(kind));

  it("asks at the line's time, about the least confident line needing a check", () => {
    const lines = [
      l("a", "x Bo", { uncertainWord: "Bo", confidence: 0.4 }),
      l("b", "y Bo", { uncertainWord: "Bo", confidence: 0.2 }),
      l("c", "z Bo", { uncertainWord: "Bo", confidence: 0.1, edited: true }),
      l("d", "no word", { confidence: 0.05 }),
    ];
    const candidate = uncertainCandidate(lines)!;
    expect(candidate.id).toBe("b");
    expect(uncertainWordPrompt(candidate)).toBe("One name I was not sure about at 01:05. Did you mean");
    expect(uncertainWordPrompt({ ...candidate, t: null })).toBe("One name I was not sure about. Did you mean");
  });

  it("corrects every line with the same word and the candidate's heard word, skipping lines left unchanged", () => {
    const lines = [
      l("a", "ask bo first", { uncertainWord: "Bo" }),
      l("b", "then Beau said", { uncertainWord: "bo " }),
      l("c", "Bobby only", { uncertainWord: "Bo" }),
    ];
    expect(applyUncertainOption(lines, lines[1], "Beau", "Boe")).toEqual([
      { lineId: "a", text: "ask Boe first" },
      { lineId: "b", text: "then Boe said" },
    ]);
  });
});
