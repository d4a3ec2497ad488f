// Cloud speakers: which cloud line a transcript row takes, which known voice a cloud voice is, and
// what `apply` leaves in a real database file: speakers, samples, rows and the meeting's status.

#include <gtest/gtest.h>

#include <cmath>

#include "cloud/speakers.h"
#include "database/models/speaker.h"
#include "database/repositories/speaker.h"
#include "database/row_fixture.h"
#include "engines/voiceprint.h"

namespace {
namespace speakers_test {

using namespace brisel_core;
using namespace brisel_core::cloud::speakers;
using database::models::Speaker;
using database::row_test::ok;
using database::repositories::speaker::SpeakersRepository;

// The first tests take the steps one at a time: giving transcript rows to the cloud lines, finding
// the known voice nearest to a print, and reducing result lines to speaker and time. The fixture
// tests then run apply over a whole meeting. There the lines decide which rows get a speaker, only
// the cloud voices that won a row are looked at, and each of those becomes a known speaker or a
// newly numbered one. Samples and the meeting's status follow from that. A null speaker makes a
// line that belongs to nobody.
SpeakerLine speaker_line(const char* speaker, double start, double end) {
  return SpeakerLine{speaker ? std::optional<std::string>(speaker) : std::nullopt, start, end};
}

TEST(AssignRows, OverlapThenNearestWithinReach) {
  struct Case {
    const char* what;
    UnassignedRow row;
    std::vector<SpeakerLine> lines;
    std::optional<std::string> expected;
  };
  // Overlap is counted in seconds: for the row 10 to 20, A from 5 to 12 shares 2 and B from 12 to
  // 20 shares 8, so B wins. Only when nothing overlaps does the gap decide, up to and including
  // 1.5 s: 30 minus 28.5 is taken, 30 minus 28.4 is not. In the case of three lines the gaps are
  // 0.5, 0.5 and 0.2, so C wins although it is listed last.
  const std::vector<Case> cases = {
      {"most overlap wins", {"r", 10, 20}, {speaker_line("A", 5, 12), speaker_line("B", 12, 20)}, "B"},
      {"equal overlap: earlier line", {"r", 10, 20}, {speaker_line("A", 5, 15), speaker_line("B", 15, 25)}, "A"},
      {"touching only: nearest with gap 0", {"r", 10, 20}, {speaker_line("A", 20, 25)}, "A"},
      {"overlap beats a nearer touching line", {"r", 10, 20}, {speaker_line("A", 20, 25), speaker_line("B", 19.5, 30)}, "B"},
      {"gap of exactly 1.5 s", {"r", 30, 31}, {speaker_line("A", 27, 28.5)}, "A"},
      {"gap of 1.6 s", {"r", 30, 31}, {speaker_line("A", 27, 28.4)}, std::nullopt},
      {"smallest gap, earlier of equals", {"r", 30, 31}, {speaker_line("A", 31.5, 33), speaker_line("B", 28, 29.5), speaker_line("C", 31.2, 32)}, "C"},
      {"lines without a speaker take no part", {"r", 10, 20}, {speaker_line(nullptr, 10, 20), speaker_line("A", 21, 22)}, "A"},
      {"no start", {"r", std::nullopt, 20}, {speaker_line("A", 10, 20)}, std::nullopt},
      {"no end", {"r", 10, std::nullopt}, {speaker_line("A", 10, 20)}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto pairs = assign_rows({c.row}, c.lines);
    // A row that finds no line gives no pair at all, rather than a pair with an empty speaker.
    if (!c.expected) {
      EXPECT_TRUE(pairs.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(pairs.size(), 1u) << c.what;
    EXPECT_EQ(pairs[0], (Assignment{"r", *c.expected})) << c.what;
  }
}

// The print is stored as a blob, as in the database. The model is optional because a missing name
// and an empty one are treated differently.
Speaker known(std::string id, const std::vector<float>& print, std::optional<std::string> model = std::string(engines::voiceprint::kEmbeddingModel)) {
  Speaker s;
  s.id = id;
  s.display_name = "Name of " + id;
  s.voiceprint = engines::voiceprint::embedding_to_blob(print);
  s.embedding_model = std::move(model);
  return s;
}

TEST(BestMatch, ModelsThresholdAndTies) {
  // Sixteen ones against nine ones: a cosine of exactly 0.75 in 32-bit floats.
  const std::vector<float> ones(16, 1.0f);
  // The dot product is 9 and the lengths are 4 and 3, so the cosine is 9 / 12 = 0.75.
  std::vector<float> nine(16, 0.0f);
  std::fill_n(nine.begin(), 9, 1.0f);
  std::vector<float> just_below = nine;
  // The small negative value lowers the dot product to 8.999 and lengthens the print a little,
  // which puts the cosine just under 0.75.
  just_below[15] = -0.001f;
  const std::string model(engines::voiceprint::kEmbeddingModel);

  const std::vector<Speaker> at_threshold = {known("a", nine)};
  auto m = best_match(ones, model, at_threshold);
  ASSERT_TRUE(m);
  // The match points into the caller's list and holds no copy, so the list must outlive it. The
  // checks on temporary lists therefore only ask whether there was a match.
  EXPECT_EQ(m->speaker, &at_threshold[0]);
  EXPECT_EQ(m->similarity, 0.75f);
  EXPECT_FALSE(best_match(ones, model, std::vector{known("a", just_below)}));

  EXPECT_TRUE(best_match(ones, "", at_threshold)) << "an unnamed model counts as the stored one";
  // Prints of different models are never compared, even though this one reaches the threshold
  // under its own model.
  EXPECT_FALSE(best_match(ones, "other_model", at_threshold));
  EXPECT_FALSE(best_match({}, model, at_threshold));
  EXPECT_FALSE(best_match(ones, model, {}));
  EXPECT_TRUE(best_match(ones, model, std::vector{known("a", ones, std::nullopt)})) << "a print without a model name is a candidate";
  EXPECT_FALSE(best_match(ones, model, std::vector{known("a", ones, "")})) << "an empty model name is not";

  // A print of another length scores 0 yet still takes part; one that does not decode is skipped.
  Speaker broken = known("broken", ones);
  broken.voiceprint->pop_back();
  // Both "first" and "second" score 1, and the earlier one wins the tie. The broken print held the
  // same values and stands before them, so it would have won had it been read.
  const std::vector<Speaker> mixed = {broken, known("short", {1, 1}), known("first", ones), known("second", ones)};
  m = best_match(ones, model, mixed);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->speaker->id, "first");
}

TEST(SpeakerLines, BlankLinesDroppedBlankSpeakerAbsent) {
  const std::vector<cloud::ResultLine> lines = {
      {0, 1, "Hello", std::string(" A ")},
      {1, 2, "  \t", std::string("B")},
      {2, 3, "Next", std::string("  ")},
      {3, 4, "Last", std::nullopt},
  };
  // The line of B goes because its text is blank, although it names a speaker. A blank speaker
  // name only makes the line nobody's; its times are kept.
  const auto out = speaker_lines(lines);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].speaker, " A ") << "kept as sent";
  EXPECT_EQ(out[0].start, 0);
  EXPECT_EQ(out[0].end, 1);
  EXPECT_FALSE(out[1].speaker);
  EXPECT_EQ(out[1].start, 2);
  EXPECT_FALSE(out[2].speaker);
}

constexpr const char* kMeeting = "meeting-1";

class ApplyCloudSpeakers : public database::row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    add_meeting(kMeeting);
    // Starting from pending makes both ends visible: success must change the status, and a failure
    // must leave it alone.
    run("UPDATE meetings SET diarization_status = 'pending' WHERE id = ?", {kMeeting});
  }

  void add_row(const std::string& id, std::optional<double> start, std::optional<double> end, std::optional<std::string> speaker = {}) {
    // Both branches have to be a database value, so an absent time or speaker is bound as NULL.
    auto value = [](auto v) { return v ? database::Value(*v) : database::Value(database::Null{}); };
    run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, speaker_id) "
        "VALUES (?, ?, 'text', '00:00', ?, ?, ?)",
        {id, kMeeting, value(start), value(end), value(speaker)});
  }

  void add_speaker(const std::string& id, const std::string& name, std::optional<std::vector<float>> print = {}) {
    ok(SpeakersRepository::create_speaker(pool(), id, name));
    if (print) {
      // The print is written straight into the speaker's row without a sample behind it, so the
      // samples counted later are the ones apply stored.
      run("UPDATE speakers SET voiceprint = ?, embedding_model = 'nemo_en_titanet_small' WHERE id = ?",
          {engines::voiceprint::embedding_to_blob(*print), id});
    }
  }

  std::optional<std::string> row_speaker(const std::string& id) {
    // The inner optional is empty for a row without a speaker; a row that does not exist is not
    // what it stands for. The plus sign turns the lambda into a plain function pointer.
    return ok(read_one<std::optional<std::string>>("SELECT speaker_id FROM transcripts WHERE id = ?", {id},
                                                   +[](const database::Row& r) { return r.optional_text("speaker_id"); }));
  }
  std::string speaker_name(const std::string& id) {
    return ok(read_one<std::string>("SELECT display_name FROM speakers WHERE id = ?", {id}, +[](const database::Row& r) { return r.text("display_name"); }));
  }
  // The query has to name its result column n.
  std::int64_t count(std::string_view sql) {
    return ok(read_one<std::int64_t>(sql, {}, +[](const database::Row& r) { return r.integer("n"); }));
  }
  std::string status() {
    return ok(read_one<std::string>("SELECT diarization_status FROM meetings WHERE id = 'meeting-1'", {},
                                    +[](const database::Row& r) { return r.text("diarization_status"); }));
  }
  std::int64_t samples_of(const std::string& speaker) {
    return ok(read_one<std::int64_t>("SELECT COUNT(*) AS n FROM speaker_embeddings WHERE speaker_id = ?", {speaker},
                                     +[](const database::Row& r) { return r.integer("n"); }));
  }
};

// These prints are at right angles to each other, so any two have a cosine of 0 and only a print
// close to the same one can reach the threshold.
const std::vector<float> kAnna = {1, 0, 0, 0};
const std::vector<float> kBen = {0, 1, 0, 0};
const std::vector<float> kNew = {0, 0, 1, 0};

TEST_F(ApplyCloudSpeakers, MatchesKnownVoicesNamesNewOnesAndAssignsRows) {
  add_speaker("anna", "Anna", kAnna);
  // The two older speakers have no print, so they cannot be matched; they only take up the names
  // Speaker 1 and Speaker 2.
  add_speaker("old-1", "Speaker 1");
  add_speaker("old-2", "Speaker 2");
  add_row("kept", 0, 5, "old-1");
  add_row("kept2", 5, 6, "old-2");
  add_row("r1", 10, 20);
  add_row("r2", 20, 30);
  add_row("r3", 30, 40);
  add_row("r4", 40, 50);
  add_row("r5", 50, 60);
  // The nearest line ends at 60, a gap of 40 s, far beyond reach.
  add_row("far", 100, 110);
  add_row("untimed", std::nullopt, 3);

  // The line of c9 covers only the two rows that already have a speaker, so it wins no row and no
  // speaker is made for it.
  const std::vector<SpeakerLine> lines = {speaker_line("c1", 10, 20), speaker_line("c2", 20, 30), speaker_line("c3", 30, 40), speaker_line("c4", 40, 50), speaker_line("c5", 50, 60),
                                          speaker_line("c9", 0, 6)};
  // Expected: c1 and c5 become Anna (c5 has a cosine of about 0.995 to her print), while c2, c3
  // and c4 become new speakers. c2 and c4 carry the same print and still stay two people. The
  // entry "unused" has no line and leaves no trace.
  const std::vector<cloud::CloudSpeaker> speakers = {
      {"c1", 0, {9, 9, 9, 9}, ""},  // replaced by the repeated entry below
      {"c2", 0, kNew, "other_model"},
      {"c3", 0, {}, ""},
      {"c4", 0, kNew, "nemo_en_titanet_small"},
      {"c5", 0, {0.99f, 0.1f, 0, 0}, "nemo_en_titanet_small"},
      {"c1", 0, kAnna, ""},
      {"unused", 0, kNew, ""},
  };
  auto counts = apply(pool(), kMeeting, lines, speakers, true);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->rows_assigned, 5u);
  EXPECT_EQ(counts->matched, 2u) << "c1 and c5 both are Anna";
  EXPECT_EQ(counts->created, 3u);

  EXPECT_EQ(row_speaker("r1"), "anna");
  EXPECT_EQ(row_speaker("r5"), "anna");
  EXPECT_EQ(row_speaker("kept"), "old-1") << "rows with a speaker are left alone";
  EXPECT_FALSE(row_speaker("far"));
  EXPECT_FALSE(row_speaker("untimed"));
  // The meeting already has Speaker 1 and 2: the new ones count on from 3, in order of first line.
  EXPECT_EQ(speaker_name(*row_speaker("r2")), "Speaker 3");
  EXPECT_EQ(speaker_name(*row_speaker("r3")), "Speaker 4");
  EXPECT_EQ(speaker_name(*row_speaker("r4")), "Speaker 5");
  // Three speakers were there before and three are new; the row speaker-me is left out of the
  // count.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speakers WHERE id != 'speaker-me'"), 6);

  // Anna's two samples of this meeting are one; her print is recomputed from it (c5's, the last).
  EXPECT_EQ(samples_of("anna"), 1);
  auto anna = ok(SpeakersRepository::get_speakers_by_ids(pool(), {"anna"}));
  // The print she started with had no sample, so nothing of it is mixed into the recomputed one.
  EXPECT_EQ(engines::voiceprint::voiceprint_from_blob(*anna.at(0).voiceprint), (std::vector<float>{0.99f, 0.1f, 0, 0}));
  // Only the new speaker with an embedding of the stored model keeps a sample: not the one of
  // another model (c2), nor the one without an embedding (c3).
  EXPECT_EQ(samples_of(*row_speaker("r2")), 0);
  EXPECT_EQ(samples_of(*row_speaker("r3")), 0);
  EXPECT_EQ(samples_of(*row_speaker("r4")), 1);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings WHERE embedding_model != 'nemo_en_titanet_small'"), 0);
  EXPECT_EQ(status(), "completed");
}

TEST_F(ApplyCloudSpeakers, NothingToAssignOnlyMarksTheMeetingDone) {
  add_speaker("someone", "Someone");
  add_row("assigned", 0, 5, "someone");
  add_row("far", 100, 110);
  struct Case {
    const char* what;
    std::vector<SpeakerLine> lines;
  };
  const std::vector<Case> cases = {
      {"no lines", {}},
      {"a line over rows that have a speaker only", {speaker_line("c1", 0, 50)}},
      {"a line without a speaker", {speaker_line(nullptr, 100, 110)}},
  };
  for (const auto& c : cases) {
    // The round before leaves the status completed, so it is set back each time; otherwise the
    // later rounds would prove nothing.
    run("UPDATE meetings SET diarization_status = 'failed'");
    // The voice of c1 is offered in each round, but it wins no row, so it must not become a
    // speaker or leave a sample.
    auto counts = apply(pool(), kMeeting, c.lines, {{"c1", 0, kAnna, ""}}, true);
    ASSERT_TRUE(counts) << c.what << ": " << counts.error();
    // The counts are unsigned, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(counts->rows_assigned + counts->matched + counts->created, 0u) << c.what;
    EXPECT_EQ(status(), "completed") << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speakers WHERE id != 'speaker-me'"), 1) << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings"), 0) << c.what;
  }
}

TEST_F(ApplyCloudSpeakers, RememberVoicesOffMatchesNothingAndStoresNoSample) {
  add_speaker("anna", "Anna", kAnna);
  add_row("r1", 0, 10);
  // The print is Anna's own and would match with a cosine of 1; the last argument alone keeps it
  // from being compared. The voice becomes a new speaker, numbered from 1 because this meeting has
  // no numbered speaker yet.
  auto counts = apply(pool(), kMeeting, {speaker_line("c1", 0, 10)}, {{"c1", 0, kAnna, ""}}, false);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->matched, 0u);
  EXPECT_EQ(counts->created, 1u);
  EXPECT_EQ(speaker_name(*row_speaker("r1")), "Speaker 1");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings"), 0);
}

TEST_F(ApplyCloudSpeakers, AFailedAssignmentLeavesRowsBareAndKeepsCreatedSpeakers) {
  add_row("r1", 0, 10);
  add_row("r2", 10, 20);
  // The trigger refuses the update of r2 alone. The update of r1 is allowed by itself, so finding
  // r1 bare as well shows that the rows are assigned all together or not at all.
  exec("CREATE TRIGGER refuse BEFORE UPDATE OF speaker_id ON transcripts WHEN NEW.id = 'r2' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // No voices are passed, only lines, and a speaker is still made for each label.
  auto counts = apply(pool(), kMeeting, {speaker_line("c1", 0, 10), speaker_line("c2", 10, 20)}, {}, true);
  ASSERT_FALSE(counts);
  EXPECT_TRUE(counts.error().starts_with("Failed to assign the speakers: ")) << counts.error();
  EXPECT_NE(counts.error().find("refused"), std::string::npos) << counts.error();
  EXPECT_FALSE(row_speaker("r1"));
  EXPECT_FALSE(row_speaker("r2"));
  // The new speakers are stored before the rows are assigned and are not undone with them.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speakers WHERE id != 'speaker-me'"), 2);
  // The meeting is marked done only after the rows went through, so it keeps its earlier status
  // here.
  EXPECT_EQ(status(), "pending");
}

}  // namespace speakers_test
}  // namespace
