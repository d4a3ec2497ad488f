// Transcribing the rest of a recording through api_transcribe_rest: the real decoder and speech
// detector on silence and espeak-ng's speech, a scripted Parakeet engine, a real database; and
// the append step on its own, where the boundaries of the covered point are exact.
#include "record_flow/transcribe_rest.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "audio/recording/recording_commands.h"
#include "audio/stored_meeting.h"
#include "cloud/queue.h"
#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "support/fake_cloud.h"
#include "sync/clock.h"

namespace app_lib::record_flow::transcribe_rest {
namespace {

namespace fs = std::filesystem;
namespace retranscription = audio::retranscription;
using audio::common::RecognisedPiece;

// Stored with a meeting as the reason its live transcription stopped. A run that succeeds must
// clear it; one that is cancelled or fails to save must leave it exactly so.
constexpr auto kEngineError = "The transcriber stopped with an error: device lost";

class TranscribeRest : public audio::test::StoredMeeting {
 protected:
  // The arguments come in by value, so adding the meeting's id does not touch the caller's object.
  // On this device the reply only tells whether the work has started; how it ended is read from
  // the events.
  ipc::Reply rest(nlohmann::json args = nlohmann::json::object()) {
    args["meetingId"] = "m";
    return h_.call("api_transcribe_rest", args);
  }
};

TEST_F(TranscribeRest, AppendsTheSpeechAfterTheCoveredPointAndMovesTheCoverageToTheEnd) {
  // 30 s of silence, then speech: the live pass covered 20 s.
  const double length = recording({silence(30), speech("The budget for next quarter is approved."), silence(2)});
  // No covered point is stored with the meeting, so the end of its last line, 20 s, has to serve
  // as one.
  meeting(std::nullopt, kEngineError);
  line("old", "Good morning everyone.", 17, 20);
  ASSERT_TRUE(h_.call("set_language_preference", {{"language", "da"}}));

  auto reply = rest();
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_TRUE(reply->is_null());
  const auto done = final_event();
  ASSERT_EQ(done.name, "retranscription-complete") << done.payload.dump();
  const auto all = lines();
  ASSERT_GE(all.size(), 2u);
  // The count in the event is that of the added lines; the old line is in the table but not in the
  // count.
  EXPECT_EQ(done.payload["segments_count"], all.size() - 1);
  EXPECT_EQ(done.payload["mode"], "rest");
  EXPECT_EQ(done.payload["language"], "da");  // none asked: the preference
  EXPECT_NEAR(done.payload["duration_seconds"].get<double>(), length, 1e-3);
  EXPECT_EQ(all[0].text, "Good morning everyone.");
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].text, "hej");
    // The engine hears a tail that begins at 18 s, where the speech starts about 12 s in. A start
    // after 29 shows that the cut's offset was added back and the line has its place in the whole
    // recording.
    EXPECT_GT(all[i].start, 29.0) << "the silence holds nothing";
  }
  EXPECT_EQ(text("SELECT transcription_error AS v FROM meetings"), std::nullopt);
  // A missing value becomes 0 and fails the comparison, where reading an empty optional would be
  // undefined.
  EXPECT_NEAR(number("SELECT transcription_covered_until AS v FROM meetings").value_or(0), length, 1e-3);
  // Cut 2 s before the covered point: the engine never heard the first 18 s.
  const auto json = nlohmann::json::parse(std::ifstream(folder_ / "transcripts.json"));
  // The file in the meeting's folder holds the old line and the new ones together, not just the
  // part added.
  EXPECT_EQ(json["total_segments"], all.size());
  EXPECT_EQ(progress().front(), "decoding 5");
  EXPECT_EQ(progress().back(), "complete 100");
  EXPECT_EQ(unloaded(), std::vector<audio::common::BatchEngine>{audio::common::BatchEngine::Parakeet});
  EXPECT_EQ(count_events("retranscription-error"), 0u);
}

TEST_F(TranscribeRest, ASilentTailAppendsNothingButClearsTheReasonAndCompletesTheCoverage) {
  const double length = recording({speech("Hello there."), silence(30)});
  // With 5 s covered, the tail begins at 3 s and is nearly all silence.
  meeting(5.0, kEngineError);
  auto reply = rest({{"language", "en"}});
  ASSERT_TRUE(reply) << reply.error().dump();
  const auto done = final_event();
  ASSERT_EQ(done.name, "retranscription-complete") << done.payload.dump();
  EXPECT_EQ(done.payload["segments_count"], 0);
  EXPECT_EQ(done.payload["language"], "en");
  // The speech detector found nothing, so the engine was not asked at all. The run still counts as
  // complete, which is why the coverage moves to the end and the rest is not offered again for
  // silence.
  EXPECT_TRUE(engine_->calls.empty());
  EXPECT_EQ(text("SELECT transcription_error AS v FROM meetings"), std::nullopt);
  EXPECT_NEAR(number("SELECT transcription_covered_until AS v FROM meetings").value_or(0), length, 1e-3);
}

TEST_F(TranscribeRest, WithoutACoveredPointTheWholeRecordingIsTranscribed) {
  recording({speech("Welcome to the planning meeting."), silence(12)});
  meeting();
  ASSERT_TRUE(rest());
  const auto done = final_event();
  ASSERT_EQ(done.name, "retranscription-complete") << done.payload.dump();
  const auto all = lines();
  ASSERT_FALSE(all.empty());
  // With no covered point and no earlier lines the cut is at 0, so the opening words are
  // transcribed too.
  EXPECT_LT(all[0].start, 2.0);
}

TEST_F(TranscribeRest, ACancelBeforeSavingLeavesTheMeetingAsItWas) {
  recording({silence(12), speech("First point. Second point. Third point."), silence(1)});
  meeting(5.0, kEngineError);
  const struct {
    std::string at;
    std::string error;
  } cases[] = {
      {"decoding 15", "Transcription cancelled"},
      {"vad 20", "Transcription cancelled"},
      {"transcribing 25", "Retranscription cancelled"},  // between segments, in the engine loop
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const std::size_t errors_before = count_events("retranscription-error");
    const auto id = h_.app().events().listen("retranscription-progress", [this, &c](const nlohmann::json& p) {
      if (c.at == p["stage"].get<std::string>() + " " + std::to_string(p["progress_percentage"].get<int>())) {
        retranscription::retranscription_slot(h_.app()).cancelled = true;
      }
    });
    ASSERT_TRUE(rest());
    ASSERT_TRUE(test_support::eventually([&] { return count_events("retranscription-error") > errors_before; }, std::chrono::seconds(120)));
    h_.app().events().unlisten(id);
    EXPECT_EQ(h_.events().back().payload["error"], c.error);
    EXPECT_TRUE(test_support::eventually([this] { return !retranscription::retranscription_slot(h_.app()).in_progress.load(); }));
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(text("SELECT transcription_error AS v FROM meetings"), kEngineError);
    EXPECT_EQ(number("SELECT transcription_covered_until AS v FROM meetings"), 5.0);
  }
  EXPECT_FALSE(fs::exists(folder_ / "transcripts.json"));
}

TEST_F(TranscribeRest, RefusalsStartNothing) {
  recording({silence(40)});
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"unknown meeting", [] {}, "Session not found"},
      {"tail of exactly 10 s", [this] { meeting(30.0); }, "The whole recording is already transcribed."},
      {"no folder", [this] { meeting(5.0, std::nullopt, fs::path("")); }, "This session has no saved audio."},
      {"openai in the settings",
       [this] {
         meeting(5.0);
         sql("UPDATE transcript_settings SET provider = 'openai'");
       },
       "Transcribing the rest needs a transcription model on this device. Choose Whisper, Parakeet or the Danish model in Settings."},
      {"during a recording",
       [this] {
         meeting(5.0);
         audio::recording_commands::running_flags(h_.app()).recording = true;
       },
       "Stop the recording before transcribing the rest."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM meetings");
    sql("UPDATE transcript_settings SET provider = 'parakeet'");
    c.arrange();
    auto reply = rest();
    audio::recording_commands::running_flags(h_.app()).recording = false;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_FALSE(retranscription::retranscription_slot(h_.app()).in_progress);
  }
  EXPECT_TRUE(h_.events().empty());
}

TEST_F(TranscribeRest, TheSlotIsSharedWithReTranscriptionBothWays) {
  recording({silence(12), speech("First point. Second point. Third point."), silence(1)});
  meeting(5.0);
  // A re-transcription holds the slot: the rest is refused.
  {
    auto held = retranscription::RetranscriptionGuard::acquire(h_.app());
    ASSERT_TRUE(held);
    auto refused = rest();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Retranscription already in progress");
  }
  // The rest holds it, stopped inside its first segment: a re-transcription is refused and the
  // slot reads as taken.
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, go_on = false;
  engine_->on_call = [&] {
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
  };
  ASSERT_TRUE(rest());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside; }));
  }
  EXPECT_EQ(h_.call("is_retranscription_in_progress_command").value_or(nullptr), true);
  auto full = h_.call("start_retranscription_command", {{"meetingId", "m"}, {"meetingFolderPath", folder_.string()}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "Retranscription already in progress");
  {
    std::lock_guard lock(m);
    go_on = true;
    engine_->on_call = {};
  }
  cv.notify_all();
  EXPECT_EQ(final_event().name, "retranscription-complete");
  EXPECT_TRUE(test_support::eventually([this] { return !retranscription::retranscription_slot(h_.app()).in_progress.load(); }));
  EXPECT_EQ(h_.call("is_retranscription_in_progress_command").value_or(nullptr), false);
}

// The application's end begins while the rest is being transcribed: the run stops, and nothing of
// it is stored or told after (the end then waits for it, as for all of the application's work).
TEST_F(TranscribeRest, TheApplicationsEndStopsTheRunAndNothingIsStoredOrSentAfter) {
  recording({silence(12), speech("First point. Second point. Third point."), silence(1)});
  meeting(5.0, kEngineError);
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, go_on = false;
  engine_->on_call = [&] {
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
  };
  ASSERT_TRUE(rest());
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside; }));
  }
  const std::size_t events_before = h_.events().size();
  h_.app().ending()->cancel();
  {
    std::lock_guard lock(m);
    go_on = true;
    engine_->on_call = {};
  }
  cv.notify_all();
  EXPECT_TRUE(test_support::eventually([this] { return !retranscription::retranscription_slot(h_.app()).in_progress.load(); }));
  const auto events = h_.events();
  for (std::size_t i = events_before; i < events.size(); ++i) {
    EXPECT_NE(events[i].name, "retranscription-complete");
    EXPECT_NE(events[i].name, "retranscription-error") << events[i].payload.dump();
  }
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(text("SELECT transcription_error AS v FROM meetings"), kEngineError);
  EXPECT_EQ(number("SELECT transcription_covered_until AS v FROM meetings"), 5.0);
}

// A run of the rest cut off before its commit (here by a cancel between segments, which ends it
// where a quit or a kill would) leaves the meeting as it was: the next start finds it owed and
// transcribes the rest, once; a start after that finds nothing more to do.
TEST_F(TranscribeRest, ARestCutOffMidwayIsResumedAtTheNextStartOnce) {
  recording({speech("The budget for next quarter is approved."), silence(12)});
  meeting();
  const auto id = h_.app().events().listen("retranscription-progress", [this](const nlohmann::json& p) {
    if (p["stage"] == "transcribing") retranscription::retranscription_slot(h_.app()).cancelled = true;
  });
  ASSERT_TRUE(rest());
  ASSERT_EQ(final_event().name, "retranscription-error");
  h_.app().events().unlisten(id);
  ASSERT_TRUE(test_support::eventually([this] { return !retranscription::retranscription_slot(h_.app()).in_progress.load(); }));
  ASSERT_TRUE(lines().empty());
  EXPECT_EQ(cut_off_rests(*db_->pool()), std::vector<std::string>{"m"});

  auto& clock = *brisel_core::sync::system_clock();
  resume_cut_off_rests(h_.app(), *db_->pool(), clock);
  ASSERT_TRUE(test_support::eventually([this] { return count_events("retranscription-complete") == 1; }, std::chrono::seconds(120)));
  ASSERT_TRUE(test_support::eventually([this] { return !retranscription::retranscription_slot(h_.app()).in_progress.load(); }));
  const auto first = lines();
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(cut_off_rests(*db_->pool()).empty());

  resume_cut_off_rests(h_.app(), *db_->pool(), clock);
  EXPECT_EQ(lines().size(), first.size());
  EXPECT_EQ(count_events("retranscription-complete"), 1u);
}

// Which meetings the start resumes: only a partial one whose reason lets the rest be transcribed.
TEST_F(TranscribeRest, OnlyAResumablePartialMeetingIsOwedItsRest) {
  const double length = recording({silence(40)});
  const struct {
    const char* name;
    std::optional<double> covered;
    std::optional<std::string> note;
    bool owed;
  } cases[] = {
      {"nothing transcribed, no note", std::nullopt, std::nullopt, true},
      {"cut short, still-waiting note", 12.0, "3 pieces of audio were still waiting to be transcribed when the recording ended.", true},
      {"the engine failed", 12.0, kEngineError, false},
      {"covered to the end", length, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM meetings");
    meeting(c.covered, c.note);
    EXPECT_EQ(cut_off_rests(*db_->pool()).size(), c.owed ? 1u : 0u);
  }
  sql("UPDATE meetings SET folder_path = NULL, transcription_covered_until = NULL, transcription_error = NULL");
  EXPECT_TRUE(cut_off_rests(*db_->pool()).empty()) << "no saved audio";
}

TEST_F(TranscribeRest, InTheCloudTheMeetingGoesToTheJobQueue) {
  brisel_core::test_support::FakeCloud service;
  process_in_cloud(service.base_url());
  service.reply("GET", "/v1/jobs/job-1", {.body = R"({"status":"transcribing","transcribedUntil":0})"});
  service.reply("DELETE", "/v1/jobs/job-1", {.status = 204});
  recording({silence(40)});
  meeting(5.0);
  // Even a provider this device cannot run: the cloud path reads no transcription settings.
  sql("UPDATE transcript_settings SET provider = 'openai'");

  auto reply = rest({{"summaryLanguage", "en"}});
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_TRUE(brisel_core::cloud::jobs::is_in_flight("m"));
  EXPECT_EQ(text("SELECT meeting_id AS v FROM cloud_jobs"), "m");
  EXPECT_FALSE(retranscription::retranscription_slot(h_.app()).in_progress) << "the cloud path takes no slot";
  // While cloud work of the meeting holds its claim, another request says the meeting is busy.
  auto again = rest();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), nlohmann::json(std::string(retranscription::kCloudWorkRunning)));
  // Stop the job so that it does not outlive the test.
  brisel_core::cloud::jobs::request_cancel("m");
  EXPECT_TRUE(test_support::eventually([] { return !brisel_core::cloud::jobs::is_in_flight("m"); }, std::chrono::seconds(60)));
}

// The append step on a meeting whose transcript covers 60 s of a 100 s recording.
class AppendScoredLines : public audio::test::StoredMeeting {
 protected:
  // The base set-up comes first, since the meeting and its lines need the database it opens. With
  // C at 60 s, a stored line counts for repeats if it ends after 57.5 s: the first ends at 59 and
  // does, the second at 52.5 and does not. The third ends at 12, before the 50 s from which lines
  // are read.
  void SetUp() override {
    StoredMeeting::SetUp();
    meeting(60.0, kEngineError);
    line("repeat", "Let's ship it on Friday.", 57, 59);    // ends after C - 2.5 s
    line("earlier", "Budget approved.", 50, 52.5);         // ends before it, but after C - 10 s
    line("long ago", "Unrelated words.", 10, 12);
  }
};

TEST_F(AppendScoredLines, DropsRepeatsAndOverlapsAndKeepsTheRestWithTheirScores) {
  // Times are in milliseconds, with C at 60'000. "tail" ends 400 ms after C and goes. "half
  // before" has 1 of its 2 seconds before C and stays, starting at C; "mostly before" has 2 of 3
  // and goes. The Friday line goes as a repeat, as case and punctuation do not count. "Budget
  // approved." and "Unrelated words" stay, and "inside" falls within 64'000 to 66'000 and goes:
  // three are kept.
  const std::vector<RecognisedPiece> appended = {
      {"tail", 59'800, 60'400},                     // ends within 500 ms of C
      {"half before", 59'000, 61'000},              // exactly half before C: kept, from C
      {"mostly before", 58'000, 61'000},            // two thirds before C
      {"lets ship it, on FRIDAY!", 61'000, 62'000}, // a repeat in other case and punctuation
      {"Budget approved.", 62'000, 64'000},         // repeats a line that ended too early to count
      {"Unrelated words", 64'000, 66'000},          // the stored one is not even read
      {"inside", 64'500, 65'500},                   // wholly inside the previous kept line
  };
  audio::common::ConfidenceTable scores;
  // Scores are looked up by a line's start in milliseconds, so this one belongs to the line stored
  // at 62 s. The value 0.5 is exact in binary, which allows the plain comparison further down.
  scores[62'000] = brisel_core::whisper::confidence::LineConfidence{0.5f};
  auto appended_count = append_scored_lines(*db_->pool(), "m", 60.0, 100.0, appended, scores);
  ASSERT_TRUE(appended_count) << appended_count.error();
  EXPECT_EQ(*appended_count, 3u);
  const auto all = lines();
  // Three stored lines and three added ones; the added ones follow from index 3, as they start
  // later.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[3].text, "half before");
  EXPECT_DOUBLE_EQ(all[3].start, 60.0);
  EXPECT_EQ(all[4].text, "Budget approved.");
  EXPECT_EQ(all[5].text, "Unrelated words");
  EXPECT_EQ(number("SELECT confidence AS v FROM transcripts WHERE audio_start_time = 62"), 0.5);
  EXPECT_EQ(text("SELECT transcription_error AS v FROM meetings"), std::nullopt);
  EXPECT_EQ(number("SELECT transcription_covered_until AS v FROM meetings"), 100.0);
}

TEST_F(AppendScoredLines, ARefusedInsertWritesNothing) {
  // The trigger refuses the second line, by which time the first has been inserted. That the table
  // still has three lines afterwards shows that the lines, the cleared reason and the coverage are
  // written together or not at all.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON transcripts WHEN NEW.transcript = 'second' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto result = append_scored_lines(*db_->pool(), "m", 60.0, 100.0, {{"first", 61'000, 62'000}, {"second", 62'000, 63'000}}, {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to insert transcript: ")) << result.error();
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_EQ(text("SELECT transcription_error AS v FROM meetings"), kEngineError);
  EXPECT_EQ(number("SELECT transcription_covered_until AS v FROM meetings"), 60.0);
}

TEST_F(AppendScoredLines, TheCoverageNeverMovesBack) {
  // The length given, 40 s, is less than the 60 s already covered, and there is nothing to append.
  // The call succeeds and the larger value stays; a lower one would have audio transcribed a
  // second time.
  ASSERT_TRUE(append_scored_lines(*db_->pool(), "m", 60.0, 40.0, {}, {}));
  EXPECT_EQ(number("SELECT transcription_covered_until AS v FROM meetings"), 60.0);
}

// The two seconds of overlap let the engine hear a sentence that runs across the covered point.
// For 1.5 the subtraction gives -0.5, which is raised to 0; for 60 it gives 58. No covered point
// means starting from the beginning.
TEST(CutPoint, TwoSecondsBeforeTheCoveredPointNeverBelowZero) {
  EXPECT_EQ(cut_point(std::nullopt), 0.0);
  EXPECT_EQ(cut_point(1.5), 0.0);
  EXPECT_EQ(cut_point(60.0), 58.0);
}

}  // namespace
}  // namespace app_lib::record_flow::transcribe_rest
