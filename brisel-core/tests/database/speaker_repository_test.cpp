// Speakers and their voice samples: voice prints computed from what is stored, lookups, the
// all-or-nothing assignment of a meeting's lines, and the purge of unnamed speakers' voice data.

#include "database/repositories/speaker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "database/repositories/speaker_embeddings.h"
#include "log/log.h"
#include "row_fixture.h"

namespace {
namespace speaker_repository_test {

using namespace brisel_core::database;
using namespace std::chrono_literals;
using repositories::speaker::decode_floats;
using repositories::speaker::encode_floats;
using repositories::speaker::SpeakersRepository;
using repositories::speaker_embeddings::SpeakerEmbeddingsRepository;
using row_test::ok;

// Each test starts with three meetings and no lines. The meetings must exist because samples and
// lines refer to them by id. The tests also use a speaker with the id speaker-me that no code here
// inserts: it is in the database from the start and stands for the user's own speaker, so counts
// over the speakers table have to include it.
class SpeakerRepository : public row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    add_meeting("meeting-1");
    add_meeting("meeting-2");
    add_meeting("meeting-3");
  }

  // Throws instead of using ASSERT, which does not compile in a function that returns a value.
  // GoogleTest reports the exception as a failure of the running test. An id that is missing
  // therefore stops the test here, before an empty vector is read.
  models::Speaker speaker(std::string_view id) {
    auto found = ok(SpeakersRepository::get_speakers_by_ids(pool(), {std::string(id)}));
    if (found.size() != 1) throw std::runtime_error("no speaker " + std::string(id));
    return found.front();
  }

  // Sorting makes the comparisons independent of the order a query returns. Repeated ids are kept,
  // so a speaker returned twice makes the comparison fail.
  std::vector<std::string> ids(std::vector<models::Speaker> speakers) {
    std::vector<std::string> out;
    for (auto& s : speakers) out.push_back(s.id);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Without a speaker the column is stored as NULL, which is how a line that nobody has been
  // assigned to looks.
  void add_line(std::string_view id, std::string_view meeting, std::optional<std::string> speaker = std::nullopt) {
    run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker_id) VALUES (?, ?, 'text', '00:00', ?)", {id, meeting, speaker});
  }

  // The query has to name its column n, since the reader looks it up by that name. The plus sign
  // turns the lambda, which captures nothing, into a plain function pointer.
  std::int64_t count(std::string_view sql, std::initializer_list<Value> values = {}) {
    return ok(read_one<std::int64_t>(sql, values, +[](const Row& r) { return r.integer("n"); }));
  }
};

TEST_F(SpeakerRepository, SamplesAreReadAsLittleEndianFloats) {
  // The bits of 1.0f are 0x3f800000, so with the lowest byte first they are stored as 00 00 80 3f.
  EXPECT_EQ(encode_floats({1.0f}), (Bytes{0x00, 0x00, 0x80, 0x3f}));
  EXPECT_EQ(decode_floats(encode_floats({1.5f, -2.0f})), (std::vector<float>{1.5f, -2.0f}));
  // A trailing group of fewer than four bytes is completed with zero bytes into one more value.
  const auto six = decode_floats(Bytes{0x00, 0x00, 0x80, 0x3f, 0x80, 0x3f});
  ASSERT_EQ(six.size(), 2u);
  EXPECT_EQ(six[0], 1.0f);
  // The two bytes left over, 80 3f, are filled up to 80 3f 00 00. That is a tiny number with no
  // handy literal, so the check goes through its bytes.
  EXPECT_EQ(encode_floats({six[1]}), (Bytes{0x80, 0x3f, 0x00, 0x00}));
  EXPECT_TRUE(decode_floats({}).empty());
}

// The print is the plain mean of the samples; the first sample sets the dimension and the model.
TEST_F(SpeakerRepository, RecomputedVoicePrintsAreTheMeanOfTheSamples) {
  // The samples are stored in the order given, one per meeting, so a case can have at most three
  // with the meetings that SetUp adds.
  struct Case {
    const char* name;
    std::vector<std::vector<float>> samples;
    std::vector<float> print;
  };
  // With a shorter first sample the dimension is 3 and the 6 of the second is ignored: (1+3)/2,
  // (2+4)/2, (3+5)/2. With a shorter later one the divisor stays 2 for every position and the
  // missing values add nothing, so the last two are 3/2 = 1.5 and 4/2 = 2. The result is not
  // scaled to unit length.
  const std::vector<Case> cases = {
      {"two of four", {{1, 2, 3, 4}, {3, 4, 5, 6}}, {2, 3, 4, 5}},
      {"the first is shorter", {{1, 2, 3}, {3, 4, 5, 6}}, {2, 3, 4}},
      {"a later one is shorter", {{1, 2, 3, 4}, {3, 4}}, {2, 3, 1.5f, 2}},
      {"one sample", {{0.25f, -1}}, {0.25f, -1}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "speaker-" + std::to_string(++n);
    ok(SpeakersRepository::create_speaker(pool(), id, "Speaker " + std::to_string(n)));
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      // Every sample of a case needs its own meeting, because a second one for the same speaker
      // and meeting would replace the first. The differing model names show that the print takes
      // its model from the first sample and not from the last.
      ok(SpeakerEmbeddingsRepository::upsert_sample(pool(), id + "-s" + std::to_string(i), id, "meeting-" + std::to_string(i + 1),
                                                    encode_floats(c.samples[i]), i == 0 ? "model-a" : "model-b"));
    }
    ok(SpeakersRepository::recompute_centroid(pool(), id));
    const auto s = speaker(id);
    ASSERT_TRUE(s.voiceprint) << c.name;
    // Comparing bytes is exact, and works because all the expected means can be held in a float
    // without rounding.
    EXPECT_EQ(*s.voiceprint, encode_floats(c.print)) << c.name;
    EXPECT_EQ(s.embedding_model, "model-a") << c.name;
  }

  // Without samples nothing is written, and a print already there stays.
  ok(SpeakersRepository::create_speaker(pool(), "speaker-bare", "Bare"));
  ok(SpeakersRepository::recompute_centroid(pool(), "speaker-bare"));
  EXPECT_FALSE(speaker("speaker-bare").voiceprint);
  // speaker-1 comes from the first case, so its print is 2, 3, 4, 5 before its samples are
  // deleted.
  run("DELETE FROM speaker_embeddings WHERE speaker_id = 'speaker-1'");
  ok(SpeakersRepository::recompute_centroid(pool(), "speaker-1"));
  EXPECT_EQ(*speaker("speaker-1").voiceprint, encode_floats({2, 3, 4, 5}));
}

TEST_F(SpeakerRepository, ASecondSampleForTheSameMeetingReplacesTheFirst) {
  ok(SpeakersRepository::create_speaker(pool(), "speaker-a", "Ann"));
  ok(SpeakerEmbeddingsRepository::upsert_sample(pool(), "sample-1", "speaker-a", "meeting-1", encode_floats({1}), "m"));
  ok(SpeakerEmbeddingsRepository::upsert_sample(pool(), "sample-2", "speaker-a", "meeting-1", encode_floats({3}), "m"));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings"), 1);
  // The replacement takes over the id as well: sample-1 is gone, and code that kept the old id
  // would find nothing.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings WHERE id = 'sample-2'"), 1);
  ok(SpeakersRepository::recompute_centroid(pool(), "speaker-a"));
  // If both samples still counted, the mean of 1 and 3 would be 2.
  EXPECT_EQ(*speaker("speaker-a").voiceprint, encode_floats({3}));
}

TEST_F(SpeakerRepository, CreatingRenamingAndReading) {
  ok(SpeakersRepository::create_speaker(pool(), "speaker-a", "Speaker 1"));
  // Here the result itself is an error, while renaming an unknown speaker below succeeds and
  // carries false. Callers have to tell these two apart.
  EXPECT_FALSE(SpeakersRepository::create_speaker(pool(), "speaker-a", "Again")) << "an id that exists fails";
  EXPECT_TRUE(ok(SpeakersRepository::rename_speaker(pool(), "speaker-a", "Ann")));
  EXPECT_FALSE(ok(SpeakersRepository::rename_speaker(pool(), "speaker-nobody", "Bob")));
  EXPECT_EQ(speaker("speaker-a").display_name, "Ann");

  // Lookup by ids: missing ids are left out, repeated ones come once.
  ok(SpeakersRepository::create_speaker(pool(), "speaker-b", "Bo"));
  EXPECT_EQ(ids(ok(SpeakersRepository::get_speakers_by_ids(pool(), {"speaker-b", "speaker-x", "speaker-a", "speaker-b"}))),
            (std::vector<std::string>{"speaker-a", "speaker-b"}));

  // Enrolled: a print, and never the user's own speaker even with one.
  run("UPDATE speakers SET voiceprint = X'0000803f' WHERE id IN ('speaker-a', 'speaker-me')");
  // speaker-b is left out because it has no print, speaker-me although it has one.
  EXPECT_EQ(ids(ok(SpeakersRepository::get_enrolled_speakers(pool()))), (std::vector<std::string>{"speaker-a"}));

  // A meeting's speakers, each once.
  add_line("t1", "meeting-1", "speaker-a");
  add_line("t2", "meeting-1", "speaker-a");
  add_line("t3", "meeting-1", "speaker-b");
  add_line("t4", "meeting-1");
  add_line("t5", "meeting-2", "speaker-me");
  EXPECT_EQ(ids(ok(SpeakersRepository::get_speakers_for_meeting(pool(), "meeting-1"))), (std::vector<std::string>{"speaker-a", "speaker-b"}));
  // An unknown meeting gives an empty list, not an error.
  EXPECT_TRUE(ok(SpeakersRepository::get_speakers_for_meeting(pool(), "meeting-none")).empty());
}

TEST_F(SpeakerRepository, AnEmptyIdListReadsNothing) {
  // A closed pool would fail any statement.
  pool().close();
  EXPECT_TRUE(ok(SpeakersRepository::get_speakers_by_ids(pool(), {})).empty());
  // This call shows that the closed pool does refuse work, which is what gives the success of the
  // empty list its meaning: it was answered without asking for a connection.
  EXPECT_EQ(SpeakersRepository::get_speakers_by_ids(pool(), {"speaker-me"}).error().display(),
            "attempted to acquire a connection on a closed pool");
}

TEST_F(SpeakerRepository, AssigningLinesIsAllOrNothing) {
  ok(SpeakersRepository::create_speaker(pool(), "speaker-a", "Ann"));
  add_line("t1", "meeting-1");
  add_line("t2", "meeting-1");
  // t-missing matches no line. That is not an error and does not undo the others; it is just not
  // counted, so three assignments give 2.
  EXPECT_EQ(ok(SpeakersRepository::assign_transcript_speakers(pool(), "meeting-1", {{"t1", "speaker-a"}, {"t2", "speaker-me"}, {"t-missing", "speaker-a"}})),
            2u);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM transcripts WHERE speaker_id IS NOT NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM meetings WHERE id = 'meeting-1' AND diarization_status = 'completed'"), 1);

  // A failing second update (no such speaker: foreign key) leaves every line and the status.
  std::vector<std::string> logged;
  brisel_core::log::init("info");
  brisel_core::log::set_sink([&](brisel_core::log::Level, std::string_view, std::string_view m) { logged.emplace_back(m); });
  // Clears the two assignments made above, so that the count of zero after the failure can only
  // hold if the update of t3 was undone.
  run("UPDATE transcripts SET speaker_id = NULL");
  add_line("t3", "meeting-2");
  // The order matters: t3 gets a valid speaker first and the ghost comes second, so there is
  // already a change to roll back when the foreign key fails.
  auto failed = SpeakersRepository::assign_transcript_speakers(pool(), "meeting-2", {{"t3", "speaker-a"}, {"t1", "speaker-ghost"}});
  // The sink refers to the local vector, so it is removed before the ASSERT below can leave the
  // test and destroy that vector.
  brisel_core::log::set_sink(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("FOREIGN KEY"), std::string::npos) << failed.error().display();
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM transcripts WHERE speaker_id IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM meetings WHERE id = 'meeting-2' AND diarization_status = 'pending'"), 1);
  ASSERT_EQ(logged.size(), 1u);
  // rfind with position 0 tests for a prefix. The database's own message follows it and is left
  // open.
  EXPECT_EQ(logged[0].rfind("Failed to assign speaker speaker-ghost to transcript t1: ", 0), 0u) << logged[0];

  // An empty list still marks the meeting completed.
  EXPECT_EQ(ok(SpeakersRepository::assign_transcript_speakers(pool(), "meeting-3", {})), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM meetings WHERE id = 'meeting-3' AND diarization_status = 'completed'"), 1);
}

// A second separation of a meeting gives its lines new speakers: the first run's generated rows
// that no line uses any more go, with their samples, and nothing is moved to another row. Named
// rows, the user's own, and generated rows still used elsewhere stay.
TEST_F(SpeakerRepository, ReassigningAMeetingRemovesItsOldGeneratedSpeakersNoLineUses) {
  const auto now = now_utc();
  for (auto [id, name] : {std::pair{"speaker-old1", "Speaker 1"}, {"speaker-old2", "Speaker 2"}, {"speaker-old3", "Speaker 3"},
                          {"speaker-ann", "Ann"}, {"speaker-idle", "Speaker 9"}, {"speaker-new1", "Speaker 1"}, {"speaker-new2", "Speaker 2"}}) {
    run("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, ?, ?, ?)", {id, name, now, now});
  }
  // Before the new run, old1 and old2 are used by this meeting alone, old3 also by u1 in
  // meeting-2, and speaker-idle by no line at all. The new speakers share the display names of old
  // ones, so the rows can be told apart by id only.
  add_line("t1", "meeting-1", "speaker-old1");
  add_line("t2", "meeting-1", "speaker-old2");
  add_line("t3", "meeting-1", "speaker-old3");
  add_line("t4", "meeting-1", "speaker-ann");
  add_line("t5", "meeting-1", "speaker-me");
  add_line("u1", "meeting-2", "speaker-old3");
  // speaker-old2 has samples from two meetings. Both have to go with it, including the one from
  // meeting-2, which is not being reassigned.
  for (auto [id, speaker, meeting] : {std::tuple{"e-old2", "speaker-old2", "meeting-1"}, {"e-old2b", "speaker-old2", "meeting-2"},
                                      {"e-new1", "speaker-new1", "meeting-1"}, {"e-new2", "speaker-new2", "meeting-1"},
                                      {"e-idle", "speaker-idle", "meeting-2"}}) {
    run("INSERT INTO speaker_embeddings (id, speaker_id, meeting_id, embedding, embedding_model, created_at) VALUES (?, ?, ?, X'00', 'm', ?)",
        {id, speaker, meeting, now});
  }
  EXPECT_EQ(ok(SpeakersRepository::assign_transcript_speakers(
                pool(), "meeting-1", {{"t1", "speaker-new1"}, {"t2", "speaker-new2"}, {"t3", "speaker-new2"}, {"t4", "speaker-new1"}})),
            4u);
  // old1 and old2 are gone. speaker-idle stays although its name is generated and no line uses it,
  // because it was not among this meeting's speakers before the call. t5 is not in the list and
  // keeps speaker-me.
  EXPECT_EQ(ok(read_one<std::string>("SELECT group_concat(id) AS v FROM (SELECT id FROM speakers ORDER BY id)", {},
                                     +[](const Row& r) { return r.text("v"); })),
            "speaker-ann,speaker-idle,speaker-me,speaker-new1,speaker-new2,speaker-old3");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings WHERE speaker_id = 'speaker-old2'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings WHERE id IN ('e-new1', 'e-new2', 'e-idle')"), 3);
  // The total equals the three samples named above, so those of speaker-old2 were deleted and not
  // handed to another speaker.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings"), 3);
}

TEST_F(SpeakerRepository, PurgingClearsOnlyUnnamedSpeakersVoiceData) {
  struct Named {
    const char* name;
    bool unnamed;
  };
  // A name counts as generated when it is "Speaker", one space and then digits to the end, with
  // the capital letter. The others each break one part of that: a letter after the digits, no
  // number, a small s, a letter for the number, a second space, or another name altogether.
  const std::vector<Named> names = {
      {"Speaker 12", true}, {"Speaker 3", true},    {"Speaker 12b", false}, {"Speaker", false},
      {"speaker 12", false}, {"Speaker A", false}, {"Speaker 1 2", false}, {"Ann", false},
  };
  const auto now = now_utc();
  const auto old = now - 40 * 24h;
  int n = 0;
  for (const auto& entry : names) {
    const std::string id = "speaker-" + std::to_string(++n);
    run("INSERT INTO speakers (id, display_name, voiceprint, embedding_model, created_at, updated_at) VALUES (?, ?, X'0000803f', 'm', ?, ?)",
        {id, entry.name, now, now});
    // A recent sample of a meeting, an old one, and one that belongs to no meeting.
    run("INSERT INTO speaker_embeddings (id, speaker_id, meeting_id, embedding, embedding_model, created_at) VALUES (?, ?, 'meeting-1', X'00', 'm', ?)",
        {id + "-recent", id, now});
    run("INSERT INTO speaker_embeddings (id, speaker_id, meeting_id, embedding, embedding_model, created_at) VALUES (?, ?, 'meeting-2', X'00', 'm', ?)",
        {id + "-old", id, old});
    // This sample is as new as the recent one, so if it goes, the missing meeting is the reason
    // and not its age.
    run("INSERT INTO speaker_embeddings (id, speaker_id, meeting_id, embedding, embedding_model, created_at) VALUES (?, ?, NULL, X'00', 'm', ?)",
        {id + "-loose", id, now});
  }
  // The user's own speaker gets a generated name and a print, so that nothing but being the user's
  // own keeps it from being purged.
  run("UPDATE speakers SET voiceprint = X'0000803f', display_name = 'Speaker 9' WHERE id = 'speaker-me'");

  // The pair holds the speakers cleared and the samples deleted. Two names are generated, and each
  // loses its 40-day-old sample and its loose one, which makes 4. The recent sample is inside the
  // 30 days and stays.
  EXPECT_EQ(ok(SpeakerEmbeddingsRepository::purge_unnamed(pool(), 30 * 24h)), (std::pair<std::uint64_t, std::uint64_t>{2, 4}));
  n = 0;
  for (const auto& entry : names) {
    const std::string id = "speaker-" + std::to_string(++n);
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speakers WHERE id = ? AND voiceprint IS NULL AND embedding_model IS NULL", {id}),
              entry.unnamed ? 1 : 0)
        << entry.name;
    // Named speakers keep all three samples, even the old and the loose one: age matters for
    // unnamed speakers only.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings WHERE speaker_id = ?", {id}), entry.unnamed ? 1 : 3) << entry.name;
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings WHERE id = ?", {id + "-recent"}), 1) << entry.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speakers WHERE id = 'speaker-me' AND voiceprint IS NOT NULL"), 1);
  // The extra row is speaker-me.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speakers"), static_cast<std::int64_t>(names.size()) + 1) << "the speaker rows stay";
}

}  // namespace speaker_repository_test
}  // namespace
