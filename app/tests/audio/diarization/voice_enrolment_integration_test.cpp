// Voice enrolment of a named speaker on a temporary database and data folder, the extractor
// scripted: what is skipped, a stored sample activated, the speech cut from the meeting's audio,
// and the rename command that starts it.

#include "audio/diarization/voiceprint.h"

#include "audio/diarization/diarization_job_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace app_lib::audio::diarization_test {
namespace {

using namespace std::chrono_literals;

// Replaces the extractor with one that notes how many samples it was given and answers with a
// fixed vector, so the tests can tell whether any audio was processed and how much of it.
class Enrolment : public DiarizationJob {
 protected:
  // Shared by the factory and each extractor it makes, so a call is noted here whichever extractor
  // took it. It stays empty as long as no embedding was computed.
  std::shared_ptr<std::vector<std::size_t>> extracted = std::make_shared<std::vector<std::size_t>>();  // samples per call

  void SetUp() override {
    DiarizationJob::SetUp();
    place_models();
    diarization::job_seams().engines.make_extractor =
        [calls = extracted, m = std::make_shared<std::mutex>()](const std::string&, std::size_t) -> std::expected<std::unique_ptr<voiceprint::extractor::Extractor>, std::string> {
      class Recording : public voiceprint::extractor::Extractor {
       public:
        Recording(std::shared_ptr<std::vector<std::size_t>> calls, std::shared_ptr<std::mutex> m) : calls_(std::move(calls)), m_(std::move(m)) {}
        std::optional<voiceprint::Embedding> compute_embedding(std::uint32_t, std::span<const float> samples) override {
          // The rename command's enrolment finishes on its own time, so a call may come from
          // another thread. The mutex is made once, in the factory's capture, and the extractors
          // all lock that same one.
          std::lock_guard lock(*m_);
          calls_->push_back(samples.size());
          // Differs from the {0, 3, 0} the tests store by hand, so a voice print shows whether it
          // came from the audio or from a stored sample.
          return voiceprint::Embedding{2, 0, 0};
        }

       private:
        std::shared_ptr<std::vector<std::size_t>> calls_;
        std::shared_ptr<std::mutex> m_;
      };
      return std::make_unique<Recording>(calls, m);
    };
    add_meeting("m1", std::nullopt, 3);
    add_speaker("bob", "Bob");
  }

  // No voiceprint is given here, so print_of() has nothing to return until an enrolment sets one.
  void add_speaker(const std::string& id, const std::string& name) {
    sql("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES (?, ?, '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00')",
        {id, name});
  }
  std::int64_t samples_of(const std::string& speaker) {
    return read<std::int64_t>("SELECT COUNT(*) AS n FROM speaker_embeddings WHERE speaker_id = ?", {speaker},
                              +[](const brisel_core::database::Row& r) { return r.integer("n"); });
  }
  std::optional<std::vector<float>> print_of(const std::string& speaker) {
    auto blob = read<std::optional<brisel_core::database::Bytes>>("SELECT voiceprint FROM speakers WHERE id = ?", {speaker},
                                                                 +[](const brisel_core::database::Row& r) { return r.optional_bytes("voiceprint"); });
    if (!blob) return std::nullopt;
    return voiceprint::voiceprint_from_blob(*blob);
  }
  // Success also covers an enrolment that was skipped, so the tests look at the log or the tables
  // to tell the two apart.
  std::expected<void, std::string> enrol(const std::string& speaker) { return audio::voiceprint::enroll_speaker(h.app(), "m1", speaker); }
};

TEST_F(Enrolment, SkipsStoreNothing) {
  struct Case {
    const char* what;
    std::string speaker;
    std::vector<std::pair<std::optional<double>, std::optional<double>>> lines;
    bool remember;
    const char* logged;
  };
  // Speech is the sum of end minus start over the speaker's lines: 1 s plus 0.49 s gives 1.49 s,
  // just under the minimum. A line with no end, or one that ends at or before its start, adds
  // nothing; {2.5, 1} does not take 1.5 s away from the sum.
  const std::vector<Case> cases = {
      {"the user's own speaker", "speaker-me", {{0, 3}}, true, "Skipping voice enrollment for the fixed \"Me\" speaker"},
      {"remember-voices off", "bob", {{0, 3}}, false, "Voice prints are switched off; not enrolling speaker bob"},
      {"1.49 s of speech", "bob", {{0, 1}, {1.5, 1.99}}, true,
       "Skipping voice enrollment for speaker bob in meeting m1: only 1.49s of speech (need 1.50s)"},
      {"lines without an end or not after their start", "bob", {{0, std::nullopt}, {2, 2}, {2.5, 1}}, true,
       "Skipping voice enrollment for speaker bob in meeting m1: only 0.00s of speech (need 1.50s)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Three of the cases use bob, so lines left from an earlier one would add to his speech.
    sql("DELETE FROM transcripts");
    for (const auto& [start, end] : c.lines) add_line("m1", "l" + std::to_string(++n), start, end, c.speaker);
    // The stream is a temporary, closed at the end of this statement, so the preferences are
    // written out before enrol() runs.
    std::ofstream(h.data_dir() / "app_preferences.json", std::ios::trunc) << json({{"remember_voices", c.remember}}).dump();
    test_support::LogCapture log;
    auto done = enrol(c.speaker);
    ASSERT_TRUE(done) << c.what << ": " << done.error();
    EXPECT_EQ(log.count(c.logged), 1u) << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_embeddings"), 0) << c.what;
    EXPECT_TRUE(extracted->empty()) << c.what;
  }
}

TEST_F(Enrolment, CutsTheSpeakersSpeechFromTheAudioAndStoresIt) {
  // 3 s of audio: 1.5 s exactly from two lines, one of which runs past the end.
  add_line("m1", "l1", 0, 0.5, "bob");
  add_line("m1", "l2", 2, 3.5, "bob");
  add_speaker("eve", "Eve");
  // Eve's line spans the whole recording, so taking lines regardless of speaker would give more
  // than bob's 1.5 s.
  add_line("m1", "other", 0, 3, "eve");
  auto done = enrol("bob");
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ(extracted->size(), 1u);
  // 0.5 s from the first line plus 2 to 3 s from the second, cut at the end of the audio, is 1.5 s
  // or 24000 samples at 16 kHz. Uncut it would be 2 s, 32000 samples. The margin of 16 samples is
  // 1 ms.
  EXPECT_NEAR(static_cast<double>(extracted->at(0)), 1.5 * 16000, 16);
  EXPECT_EQ(samples_of("bob"), 1);
  // With a single sample, the voice print is that sample unchanged.
  EXPECT_EQ(print_of("bob"), (std::vector<float>{2, 0, 0}));
}

TEST_F(Enrolment, AStoredSampleIsActivatedWithoutTheAudio) {
  sql("INSERT INTO speaker_embeddings (id, speaker_id, meeting_id, embedding, embedding_model, created_at) VALUES ('e1', 'bob', 'm1', ?, "
      "'nemo_en_titanet_small', '2026-07-20T10:00:00+00:00')",
      {voiceprint::embedding_to_blob({0, 3, 0})});
  // Bob has no transcript lines here either, so only the stored sample can make the enrolment
  // succeed.
  fs::remove(meeting_folder("m1") / "audio.wav");
  auto done = enrol("bob");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(print_of("bob"), (std::vector<float>{0, 3, 0}));
  EXPECT_TRUE(extracted->empty());
}

TEST_F(Enrolment, NoAudioFileFailsWithTheFindersError) {
  // 3 s is over the 1.5 s minimum, so the enrolment is not skipped for too little speech and fails
  // at the search for the audio.
  add_line("m1", "l1", 0, 3, "bob");
  fs::remove(meeting_folder("m1") / "audio.wav");
  auto done = enrol("bob");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "No audio file found in: " + meeting_folder("m1").string());
  EXPECT_EQ(samples_of("bob"), 0);
}

TEST_F(Enrolment, APlainRenameEnrolsAMergeDoesNot) {
  add_speaker("carl", "Carl");
  add_speaker("dora", "Dora");
  add_line("m1", "l1", 0, 1.5, "bob");
  add_line("m1", "l2", 1.5, 3, "carl");
  add_line("m1", "l3", 0, 3, "dora");
  // Carl has a sample of this meeting: had his merge enrolled him, it would have been activated.
  sql("INSERT INTO speaker_embeddings (id, speaker_id, meeting_id, embedding, embedding_model, created_at) VALUES ('e1', 'carl', 'm1', ?, "
      "'nemo_en_titanet_small', '2026-07-20T10:00:00+00:00')",
      {voiceprint::embedding_to_blob({0, 3, 0})});

  // Dora's name is already taken, which makes this a merge. It goes before the rename, so an
  // enrolment it started would have a head start on the one awaited below.
  auto merged = h.call("api_rename_speaker", {{"meetingId", "m1"}, {"speakerId", "carl"}, {"displayName", "Dora"}});
  ASSERT_TRUE(merged) << merged.error().dump();
  EXPECT_EQ((*merged)["merged"], true);
  auto renamed = h.call("api_rename_speaker", {{"meetingId", "m1"}, {"speakerId", "bob"}, {"displayName", "Robert"}});
  ASSERT_TRUE(renamed) << renamed.error().dump();
  EXPECT_EQ((*renamed)["merged"], false);

  // The command may return before the enrolment has stored anything, hence the polling.
  EXPECT_TRUE(test_support::eventually([&] { return samples_of("bob") > 0; }, 60s)) << "bob was never enrolled";
  EXPECT_EQ(samples_of("bob"), 1);
  EXPECT_FALSE(print_of("carl")) << "the merged speaker was not enrolled";
}

}  // namespace
}  // namespace app_lib::audio::diarization_test
