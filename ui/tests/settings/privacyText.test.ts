// The Privacy tab's and its sub-pages' sentences, case by case.
import { describe, expect, it } from "vitest";
import {
  actionEnabled,
  actionLabel,
  confirmation,
  countsOf,
  offeredVoices,
  receiptSentence,
  statusLine,
  type ErasureResult,
  type Receipt,
} from "../../src/settings/privacy/eraseText";
import {
  bannerText,
  count,
  forgetToast,
  formatBytes,
  holdCandidates,
  retentionHeading,
  scheduleFootnote,
  storageDescription,
  wipePhraseMatches,
  wipeSentences,
  type RetentionView,
  type WipeResult,
} from "../../src/settings/privacy/privacyText";
import { auditEventTitle, eventTime, recordRows, type FullProcessingRecord } from "../../src/settings/privacy/recordText";

describe("Privacy tab texts", () => {
  it.each([
    [0, "1 MB"],
    [500, "1 MB"],
    [5 * 1_048_576 + 600_000, "6 MB"],
    [1_073_741_823, "1024 MB"],
    [1_073_741_824, "1.0 GB"],
    [1.25 * 1_073_741_824, "1.3 GB"],
  ])("formatBytes(%d) is %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it("counts words", () => {
    expect([count(1, "meeting"), count(0, "meeting"), count(2, "recording")]).toEqual(["1 meeting", "0 meetings", "2 recordings"]);
  });

  const view = (audio: string, text: string, nextCount = 0, nextDate: string | null = null): RetentionView => ({
    settings: { audio, text, deleteAudioAfterOutcome: false },
    nextCount,
    nextDate,
    holds: [],
  });
  it.each([
    [view("keep", "keep", 3, "2027-03-05"), "Nothing is scheduled. Everything stays until you delete it."],
    [view("keep", "30d"), "Recordings are kept; transcripts after 30 days. Meetings on hold are skipped."],
    [view("7d", "keep", 1, "2027-03-05"), "1 recording goes on 5 March; transcripts are kept. Meetings on hold are skipped."],
    [view("7d", "keep", 2, "2027-03-05T09:00:00"), "2 recordings go on 5 March; transcripts are kept. Meetings on hold are skipped."],
    [view("90d", "90d", 0, null), "No recording is due yet; transcripts after 90 days. Meetings on hold are skipped."],
    [view("90d", "keep", 2, null), "No recording is due yet; transcripts are kept. Meetings on hold are skipped."],
  ])("schedule footnote %#", (v, text) => expect(scheduleFootnote(v)).toBe(text));

  it.each([
    [{ sessions: 0, recordings: 2 }, "Delete 2 recordings now?"],
    [{ sessions: 1, recordings: 0 }, "Delete 1 meeting now?"],
    [{ sessions: 2, recordings: 1 }, "Delete 2 meetings and 1 recording now?"],
  ])("retention heading for %j", (impact, text) => expect(retentionHeading(impact)).toBe(text));

  it("banner and storage row", () => {
    expect(bannerText({ sessions: 0, bytes: 0, audioBytes: 0 }, "Mac")).toBe("Nothing is recorded yet.");
    expect(bannerText({ sessions: 1, bytes: 500, audioBytes: 0 }, "Mac")).toBe("1 meeting, no audio kept, all on this Mac.");
    expect(bannerText({ sessions: 3, bytes: 9, audioBytes: 2 * 1_073_741_824 }, "Mac")).toBe("3 meetings, 2.0 GB of audio, all on this Mac.");
    expect(storageDescription({ sessions: 1, bytes: 500, audioBytes: 0 })).toBe("1 meeting · 1 MB");
    expect(storageDescription({ sessions: 2, bytes: 500, audioBytes: 0, keptCopies: 1, keptCopyBytes: 3 * 1_048_576 })).toBe(
      `2 meetings · 1 MB · a copy of a damaged library kept: ${formatBytes(3 * 1_048_576)}`,
    );
  });

  const wipe = (r: Partial<WipeResult>): WipeResult => ({ sessionsDeleted: 0, sessionsHeld: 0, vocabularyDeleted: 0, dictationsDeleted: 0, voicesDeleted: 0, foldersLeft: 0, ...r });
  it.each([
    [wipe({ sessionsDeleted: 4, sessionsHeld: 1, foldersLeft: 2 }), "4 meetings deleted with their recordings. 1 meeting on legal hold was kept. 2 folders could not be emptied and are still on disk."],
    [wipe({}), "There were no meetings to delete."],
    [wipe({ vocabularyDeleted: 1, voicesDeleted: 1 }), "There were no meetings to delete. Also deleted: 1 saved word and 1 voice."],
    [wipe({ sessionsDeleted: 2, vocabularyDeleted: 3, dictationsDeleted: 1, voicesDeleted: 2 }), "2 meetings deleted with their recordings. Also deleted: 3 saved words, 1 dictation and 2 voices."],
    [wipe({ dictationsDeleted: 4 }), "There were no meetings to delete. Also deleted: 4 dictations."],
    [wipe({ sessionsDeleted: 1, sessionsHeld: 2, foldersLeft: 1 }), "1 meeting deleted with its recording. 2 meetings on legal hold were kept. 1 folder could not be emptied and is still on disk."],
    [wipe({ sessionsDeleted: 1, pagesLeft: 1 }), "1 meeting deleted with its recording. Brisel's window did not answer in time, so its own copies may still hold what was deleted. Brisel asks it again until it answers, also at its next start."],
  ])("wipe sentences %#", (r, text) => expect(wipeSentences(r)).toBe(text));

  it.each([
    ["  Delete Everything ", true],
    ["delete everything", true],
    ["delete everything!", false],
    ["", false],
  ])("the phrase %j matches: %s", (typed, ok) => expect(wipePhraseMatches(typed)).toBe(ok));

  it("forgetting voice prints says how many went", () => {
    expect([0, 1, 3].map(forgetToast)).toEqual(["There were no voice prints.", "Forgot 1 voice print.", "Forgot 3 voice prints."]);
  });

  it("offers for holding the meetings not listed, newest first", () => {
    const timeline = [
      { id: "a", title: "A", startedAt: "2027-01-01T10:00:00Z" },
      { id: "b", title: "B", startedAt: "2027-03-01T10:00:00Z" },
      { id: "c", title: "C", startedAt: "2027-02-01T10:00:00Z" },
    ];
    expect(holdCandidates(timeline, [{ id: "c", title: "C", heldAt: "2027-02-02" }]).map((t) => t.id)).toEqual(["b", "a"]);
  });
});

describe("Remove a person texts", () => {
  const result = (matches: [number, boolean][], voicePrints = 0, otherMentions = 0, query = "Alice"): ErasureResult => ({
    query,
    matches: matches.map(([lineCount, held], i) => ({ meetingId: `m${i}`, title: `T${i}`, startedAt: "", lineCount, mentionCount: 0, held })),
    totalLines: matches.reduce((s, [l]) => s + l, 0),
    voicePrints,
    otherMentions,
  });

  it("never offers the own voice, unnamed voices or one-letter names", () => {
    const voices = [
      { id: "speaker-me", name: "Me Myself", named: true, sessions: 9 },
      { id: "v1", name: " A ", named: true, sessions: 1 },
      { id: "v2", name: "Speaker 2", named: false, sessions: 1 },
      { id: "v3", name: "Al", named: true, sessions: 2 },
    ];
    expect(offeredVoices(voices).map((v) => v.id)).toEqual(["v3"]);
  });

  it.each([
    ["", null, "Type a name to see where it appears."],
    [" A ", null, "Type at least two characters of the name."],
    ["Al", null, "Searching…"],
    ["Zed", result([]), "No one by that name appears."],
    ["Alice", result([[3, false], [2, true]], 1, 0), "Alice · 2 meetings · 5 lines · 1 voice print"],
    ["Alice", result([], 2, 1), "Alice · no meetings · 0 lines · 2 voice prints · 1 other record"],
  ])("status line for %j", (name, r, text) => expect(statusLine(name, r)).toBe(text));

  it("action label and when it is enabled", () => {
    const two = countsOf(result([[3, false], [1, false], [4, true]]));
    expect([actionLabel("replace", two), actionLabel("removeLines", two), actionLabel("deleteSessions", two)]).toEqual([
      "Replace the name in 2 meetings",
      "Remove their lines from 2 meetings",
      "Delete 2 meetings",
    ]);
    const printsOnly = countsOf(result([], 1, 0));
    expect([actionLabel("deleteSessions", printsOnly), actionEnabled(printsOnly)]).toEqual(["Clean up the other records", true]);
    expect(actionEnabled(countsOf(result([[2, true]])))).toBe(false);
    expect(actionEnabled(null)).toBe(false);
  });

  it("confirmation bodies carry each tail piece with is/are", () => {
    const many = countsOf(result([[3, false], [1, false], [4, true], [1, true]], 2, 3));
    expect(confirmation("replace", "Alice", many)).toEqual({
      heading: "Replace the name?",
      body: "Alice becomes a neutral speaker in 2 meetings. 2 voice prints are deleted. 3 other records outside meetings are cleaned. 2 meetings on hold are skipped. This cannot be undone.",
    });
    const one = countsOf(result([[3, false], [4, true]], 1, 1));
    expect(confirmation("removeLines", "Alice", one)).toEqual({
      heading: "Remove 3 lines?",
      body: "Everything Alice said in 1 meeting leaves the transcripts, and the outcomes are rewritten. 1 voice print is deleted. 1 other record outside meetings is cleaned. 1 meeting on hold is skipped. This cannot be undone.",
    });
    expect(confirmation("deleteSessions", "Alice", countsOf(result([[3, false]])))).toEqual({
      heading: "Delete 1 meeting?",
      body: "The meeting Alice appears in, with recordings, transcripts and outcomes, is deleted. This cannot be undone. Anything already sent stays where it went.",
    });
    expect(confirmation("deleteSessions", "Alice", many).body).toMatch(/^The 2 meetings Alice appears in, .* are deleted\. 2 voice prints/);
  });

  const receipt = (r: Partial<Receipt>): Receipt => ({
    id: "r",
    appliedAt: "",
    mode: "replace",
    sessionsActed: 0,
    linesRemoved: 0,
    mentionsReplaced: 0,
    outcomesQueued: 0,
    outcomesBlanked: 0,
    voicePrintsDeleted: 0,
    otherRecordsScrubbed: 0,
    complete: true,
    skippedHeld: [],
    ...r,
  });
  it.each([
    [{ complete: false }, "Nothing was changed. Not finished: run the request again to finish it."],
    [{ sessionsActed: 1, foldersLeft: 1 }, 'Name replaced with a neutral speaker in 1 meeting. 1 folder was kept: another meeting needs it, or it is a saved copy of a library that could not be opened ("meeting_minutes-damaged-…" in the data folder), which Brisel never deletes for you.'],
    [{ foldersLeft: 2, complete: false }, 'Nothing was changed. 2 folders were kept: other meetings need them, or they are saved copies of a library that could not be opened ("meeting_minutes-damaged-…" in the data folder), which Brisel never deletes for you. Not finished: run the request again to finish it.'],
    [{ voicePrintsDeleted: 2 }, "2 voice prints deleted."],
    [{ sessionsActed: 1, otherRecordsScrubbed: 1, rulesEnded: 1 }, "Name replaced with a neutral speaker in 1 meeting. 1 other record outside meetings cleaned. 1 send rule on a tag naming them ended."],
    [{ tagsKept: 2, skippedHeld: [{ title: "X" }] }, "Nothing was changed. 1 meeting skipped — on legal hold. 2 tags naming them were kept: meetings on legal hold carry them."],
    [{ sessionsActed: 2, voicePrintsDeleted: 1 }, "Name replaced with a neutral speaker in 2 meetings; voice print deleted."],
    [
      { mode: "removeLines", sessionsActed: 2, linesRemoved: 5, outcomesQueued: 2, voicePrintsDeleted: 1, otherRecordsScrubbed: 1, skippedHeld: [{ title: "X" }] },
      "5 lines removed from 2 meetings; 2 outcomes queued for rewriting. Voice print deleted. 1 other record outside meetings cleaned. 1 meeting skipped — on legal hold.",
    ],
    [{ mode: "deleteSessions", sessionsActed: 1 }, "1 meeting and its recording deleted."],
    [
      { mode: "deleteSessions", sessionsActed: 1, pagesLeft: 1, complete: false },
      "1 meeting and its recording deleted. Brisel's window did not answer in time, so its own copies may still hold the name. Brisel asks it again until it answers, also at its next start. Not finished: run the request again to finish it.",
    ],
    [{ mode: "deleteSessions", sessionsActed: 3, outcomesBlanked: 1 }, "3 meetings and their recordings deleted. 1 outcome could not be rewritten and was cleared."],
    [{ mode: "removeLines", sessionsActed: 1, linesRemoved: 1, outcomesBlanked: 2 }, "1 line removed from 1 meeting. 2 outcomes could not be rewritten and were cleared."],
  ] as [Partial<Receipt>, string][])("receiptSentence %#", (r, text) => expect(receiptSentence(receipt(r))).toBe(text));
});

describe("Processing record texts", () => {
  const base: FullProcessingRecord = {
    deviceKind: "Mac",
    transcription: { engine: "whisper", model: "whisper-large-v3", onDevice: true },
    outcome: { provider: "", model: "", onDevice: true, sendsTranscriptOffDevice: false },
    retention: { audio: "keep", text: "keep" },
    destinations: [],
    consentRegionsUsed: [],
    processOn: "device",
  };
  const row = (r: Partial<FullProcessingRecord>, title: string) => recordRows({ ...base, ...r }).find((x) => x.title === title)!.sentence;

  it("names rows in order and keeps everything on the device by default", () => {
    const rows = recordRows(base);
    expect(rows.map((r) => r.title)).toEqual(["Controller", "Processing", "Legal basis", "Storage", "Recipients", "Transfers", "Training"]);
    expect(rows.map((r) => r.sentence)).toEqual([
      "You. Brisel has no account and cannot see a single meeting.",
      "On this Mac. Transcription with whisper-large-v3. No outcome model is set up.",
      "Your own notes: legitimate interest. Participants: consent where the country requires it.",
      "Application data on this Mac. Recordings are kept. Transcripts are kept.",
      "None. No processor, no sub-processor, nothing transferred at all.",
      "None. There is no third country to assess.",
      "Your audio and text never train anything, here or elsewhere.",
    ]);
  });

  it.each([
    [{ transcription: { engine: "parakeet", model: "tdt-0.6b", onDevice: true } }, "On this Mac. Transcription with Parakeet tdt-0.6b. No outcome model is set up."],
    [{ outcome: { provider: "builtin-ai", model: "qwen3.5:2b", onDevice: true } }, "On this Mac. Transcription with whisper-large-v3, outcomes with the built-in model qwen3.5:2b."],
    [
      { outcome: { provider: "openai", model: "gpt-4o", onDevice: false, sendsTranscriptOffDevice: true } },
      "Transcription on this Mac with whisper-large-v3. Outcomes off this Mac, with gpt-4o through OpenAI.",
    ],
    [{ transcription: { engine: "groq", model: "", onDevice: false } }, "Transcription with Groq, off this Mac. No outcome model is set up."],
  ] as [Partial<FullProcessingRecord>, string][])("Processing row %#", (r, text) => expect(row(r, "Processing")).toBe(text));

  it("legal basis lists each region once, in order of first use", () => {
    expect(row({ consentRegionsUsed: ["DK", "DK", "DE"] }, "Legal basis")).toMatch(/ Consent rules applied: DK, DE\.$/);
  });

  it.each([
    [{ encryptedAtRest: true, encryptedAtRestBy: null }, "Application data, encrypted at rest."],
    [{ encryptedAtRest: true, encryptedAtRestBy: "fileVault" }, "Application data, encrypted at rest by FileVault."],
    [{ encryptedAtRest: false, encryptedAtRestBy: null }, "Application data on this Mac. The disk is not encrypted."],
    [{ encryptedAtRest: null }, "Application data on this Mac."],
  ] as [Partial<FullProcessingRecord>, string][])("Storage row %#", (r, start) => expect(row({ ...r, retention: { audio: "7d", text: "keep" } }, "Storage")).toBe(`${start} Recordings deleted after 7 days. Transcripts are kept.`));

  it("cloud and destinations fill in recipients, transfers and training", () => {
    const cloud = recordRows({ ...base, processOn: "cloud", transcription: { engine: "cloud", onDevice: false } });
    expect(cloud[0].sentence).toContain("Brisel Cloud processes this meeting on your behalf");
    expect(cloud[3].sentence).toMatch(/ The service deletes the audio when transcription ends, and the result within 24 hours or when this app deletes the job\.$/);
    expect(cloud[4].sentence).toMatch(/^Brisel Cloud receives the audio\. .* to write the outcome\.$/);
    expect(cloud[5].sentence).toBe("Not pinned to a region: processing is not limited to the EU. Brisel cannot tell which country the providers process it in.");
    const sending = { ...base, destinations: [{ name: "Team", host: "hooks.example.com", sendsTranscript: true }, { name: "Log", host: "log.example", sendsTranscript: false }] };
    const rows = recordRows(sending);
    expect(rows[4].sentence).toBe("Where you send a meeting: Team (hooks.example.com, outcome and transcript); Log (log.example, outcome only).");
    expect(rows[5].sentence).toBe("To the recipients above. Brisel cannot tell which country they process it in.");
    expect(rows[6].sentence).toMatch(/What the recipients above do with it/);
  });

  it.each([
    [{ kind: "started", detail: { source: "import", languages: ["en", "da"] } }, "Meeting imported · en, da"],
    [{ kind: "started", detail: { languages: "en" } }, "Meeting started"],
    [{ kind: "consent", detail: { region: "DK", agreed: 2, participants: 3 } }, "Consent announced · DK · 2/3 agreed"],
    [{ kind: "transcribed", detail: { status: "failed", failure: "model missing", lines: 4 } }, "Transcription failed · model missing"],
    [{ kind: "transcribed", detail: { status: "partial", lines: 1, model: "tiny" } }, "Transcribed in part · 1 line · tiny"],
    [{ kind: "edited", detail: { lines: "3" } }, "Transcript corrected"],
    [{ kind: "outcomeWritten", detail: { status: "error", onDevice: true, notesMerged: 2 } }, "Outcome failed · local model · 2 notes merged"],
    [{ kind: "outcomeWritten", detail: { provider: "claude" } }, "Outcome being written · Claude"],
    [{ kind: "outcomeSent", detail: { status: "failed", attempts: 1, destination: "Team" } }, "Outcome could not be sent to Team"],
    [{ kind: "outcomeSent", detail: { status: "failed", attempts: 3 } }, "Outcome could not be sent to a destination · 3 attempts"],
    [
      { kind: "outcomeSent", detail: { status: "success", event: "transcription.completed", destination: "Team", sent: "withTranscript", consentIncluded: true } },
      "Transcript sent to Team · with transcript · consent included",
    ],
    [{ kind: "outcomeSent", detail: { status: "pending" } }, "Outcome waiting to be sent to a destination"],
    [{ kind: "erased", detail: { held: true, mode: "removeLines", linesRemoved: 3 } }, "Erasure request skipped · on legal hold"],
    [{ kind: "erased", detail: { mode: "removeLines", linesRemoved: 3, mentionsReplaced: 0 } }, "Lines removed · 3 lines"],
    [{ kind: "erased", detail: { mentionsReplaced: 1 } }, "Name replaced · 1 mention replaced"],
  ])("auditEventTitle %#", (e, title) => expect(auditEventTitle({ at: "", ...e })).toBe(title));

  it("event times on and off the first event's day", () => {
    const first = new Date(2027, 2, 5, 9, 0).toISOString();
    expect(eventTime(new Date(2027, 2, 5, 14, 7).toISOString(), first)).toBe("14:07");
    expect(eventTime(new Date(2027, 2, 6, 8, 3).toISOString(), first)).toBe("6 Mar 08:03");
  });
});
