// Re-transcribing a stored meeting through the commands: the real decoder and speech detector on
// espeak-ng's speech, a scripted Parakeet engine, a real database and meeting folder; the cloud
// branch against a fake Brisel Cloud on 127.0.0.1 polled on a manual clock.
#include "audio/retranscription/retranscription.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "audio/import/import_run.h"
#include "audio/retranscription/retranscription_save.h"
#include "audio/stored_meeting.h"
#include "audio/hanging_cloud.h"
#include "cloud/queue.h"
#include "secrets/secret_store.h"
#include "settings/kv.h"
#include "support/fake_cloud.h"
#include "support/files.h"
#include "sync/clock.h"

namespace app_lib::audio::retranscription {
namespace {

namespace fs = std::filesystem;
using common::BatchEngine;
using nlohmann::json;

// The failure note that SetUp stores with the meeting. A failed, warned or cancelled run has to
// leave exactly this text in the row, while a completed one clears it.
constexpr auto kEngineError = "The transcriber stopped with an error: device lost";

using brisel_core::test_support::read_file;

// Each test starts from meeting "m" with two old lines, a failure note and a metadata file, but no
// audio: the test writes its own recording before calling start(), or leaves it out to provoke a
// failure. The command returns at once and the work goes on in a task, so results are read after
// final_event() or a polled condition.
class Retranscription : public test::StoredMeeting {
 protected:
  // The base has to run first, since it opens the database and makes the folder that the later
  // steps write to. The metadata stream is a temporary, closed at the end of its statement, so the
  // snapshot read next sees the whole file.
  void SetUp() override {
    StoredMeeting::SetUp();
    meeting(std::nullopt, kEngineError);
    line("old-1", "Good morning.", 0, 1);
    line("old-2", "Shall we start?", 1, 2);
    std::ofstream(folder_ / "metadata.json") << R"({"devices":{"mic":"Built-in"},"detected_summary_language":"de","status":"recording"})";
    metadata_before_ = read_file(folder_ / "metadata.json");
  }
  // Defaults fill in what the test leaves out. The right side of each assignment is evaluated
  // before the left, so value() looks for the key before operator[] can create it as null. The
  // folder argument is always written over `extra`, and an empty one means the fixture's own
  // folder.
  ipc::Reply start(json extra = json::object(), std::string folder = {}) {
    extra["meetingId"] = extra.value("meetingId", "m");
    extra["provider"] = extra.value("provider", "parakeet");
    extra["meetingFolderPath"] = folder.empty() ? folder_.string() : folder;
    return h_.call("start_retranscription_command", extra);
  }
  // The run failed with `error` (a prefix when `prefix`) and left the old transcript and files.
  void expect_failed_keeping_everything(const std::string& error, bool prefix = false) {
    // This takes the first final event in the log and, further down, expects exactly one error, so
    // the helper suits a test with a single failed run. Its ASSERT leaves the helper, not the
    // calling test.
    const auto end = final_event();
    ASSERT_EQ(end.name, "retranscription-error") << end.payload.dump();
    const std::string got = end.payload["error"];
    if (prefix) {
      EXPECT_TRUE(got.starts_with(error)) << got;
    } else {
      EXPECT_EQ(got, error);
    }
    EXPECT_EQ(end.payload["meetingId"], "m");
    EXPECT_EQ(count_events("retranscription-error"), 1u);
    expect_kept_everything();
  }
  // No line, file or note of the meeting changed, and the slot is free again.
  void expect_kept_everything() {
    EXPECT_EQ(count_events("retranscription-complete"), 0u);
    const auto all = lines();
    // Has to be fatal, because the next check indexes the first line.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text, "Good morning.");
    EXPECT_EQ(text("SELECT transcription_error AS v FROM meetings"), kEngineError) << "the note is kept";
    EXPECT_EQ(read_file(folder_ / "metadata.json"), metadata_before_);
    EXPECT_FALSE(fs::exists(folder_ / "transcripts.json"));
    // The slot may still be taken for a moment after the final event is seen, so it is polled
    // rather than read once.
    EXPECT_TRUE(test_support::eventually([this] { return !retranscription_slot(h_.app()).in_progress.load(); }));
  }
  std::string metadata_before_;
};

TEST_F(Retranscription, ReplacesEveryLineAndClearsTheFailureNote) {
  // The length is the sample count divided by 16,000. The complete event below is compared with it
  // for exact equality, so the run must report the decoded length without rounding.
  const double length = recording({speech("The budget for next quarter is approved. We ship on Friday."), silence(1)});
  auto reply = start();
  ASSERT_TRUE(reply) << reply.error().dump();
  EXPECT_EQ(*reply, (json{{"meeting_id", "m"}, {"message", "Retranscription started"}}));

  const auto done = final_event();
  ASSERT_EQ(done.name, "retranscription-complete") << done.payload.dump();
  const auto all = lines();
  ASSERT_FALSE(all.empty());
  // The whole payload is compared, so an added or dropped field fails here. The meeting id is
  // expected under both spellings, and the language is null because start() sent none.
  EXPECT_EQ(done.payload, (json{{"meeting_id", "m"}, {"meetingId", "m"}, {"segments_count", all.size()}, {"duration_seconds", length},
                                {"language", nullptr}, {"mode", "full"}}));
  for (const auto& l : all) {
    // The new lines carry the scripted engine's word and not what was spoken, so this loop also
    // proves that neither old line is left.
    EXPECT_EQ(l.text, "hej");
    EXPECT_EQ(l.speaker, std::nullopt);
  }
  // The cleared note is NULL in the row, which text() answers as nullopt.
  EXPECT_EQ(text("SELECT transcription_error AS v FROM meetings"), std::nullopt);
  EXPECT_EQ(json::parse(read_file(folder_ / "transcripts.json"))["total_segments"], all.size());

  const auto p = progress();
  // Four opening and three closing events are compared below, so eight means at least one more was
  // reported in between. The check is fatal because the iterator arithmetic needs that many
  // elements.
  ASSERT_GE(p.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(p.begin(), p.begin() + 4), (std::vector<std::string>{"decoding 5", "decoding 15", "vad 20", "transcribing 25"}));
  EXPECT_EQ(std::vector<std::string>(p.end() - 3, p.end()), (std::vector<std::string>{"saving 80", "saving 90", "complete 100"}));
  // Equality with a one-element list means that Parakeet was unloaded once and neither of the
  // other engines was touched.
  EXPECT_EQ(unloaded(), std::vector<BatchEngine>{BatchEngine::Parakeet});
  EXPECT_FALSE(engine_->current) << "the engine is unloaded after the batch";
  EXPECT_TRUE(test_support::eventually([this] { return !retranscription_slot(h_.app()).in_progress.load(); }));
}

TEST_F(Retranscription, TheMetadataKeepsItsOtherKeysAndLosesTheDetectedSummaryLanguage) {
  const double length = recording({speech("Welcome."), silence(1)});
  ASSERT_TRUE(start({{"language", "en"}}));
  ASSERT_EQ(final_event().name, "retranscription-complete");
  const auto metadata = json::parse(read_file(folder_ / "metadata.json"));
  EXPECT_EQ(metadata["devices"], (json{{"mic", "Built-in"}}));
  EXPECT_FALSE(metadata.contains("detected_summary_language"));
  EXPECT_EQ(metadata["status"], "completed");
  EXPECT_EQ(metadata["transcript_file"], "transcripts.json");
  // Compared with a tolerance because the number has been through JSON text; the event's value in
  // the test above is compared exactly.
  EXPECT_NEAR(metadata["duration_seconds"].get<double>(), length, 1e-9);
  EXPECT_TRUE(metadata["retranscribed_at"].is_string());
  // Of the three keys SetUp wrote, "devices" and "status" stay and the detected language goes;
  // "transcript_file", "duration_seconds" and "retranscribed_at" are added, which makes five.
  // Updating an existing file therefore must not add the further keys that a newly made one gets.
  EXPECT_EQ(metadata.size(), 5u);
}

// Metadata that cannot be parsed does not fail the run: the lines and transcripts.json are still
// written, and the broken file keeps its exact bytes.
TEST_F(Retranscription, AnInvalidMetadataFileStaysUntouchedWhileTheRunCompletes) {
  recording({speech("Welcome."), silence(1)});
  std::ofstream(folder_ / "metadata.json", std::ios::trunc) << "{not json";
  ASSERT_TRUE(start());
  ASSERT_EQ(final_event().name, "retranscription-complete");
  EXPECT_EQ(read_file(folder_ / "metadata.json"), "{not json");
  EXPECT_TRUE(fs::exists(folder_ / "transcripts.json"));
}

TEST_F(Retranscription, NoSpeechWarnsAndKeepsTheMeetingAsItWas) {
  // Three seconds of silence give the speech detector nothing to hand on, so the run ends with the
  // third kind of final event, neither complete nor error. The engine is unloaded on this path
  // too.
  recording({silence(3)});
  ASSERT_TRUE(start());
  const auto end = final_event();
  ASSERT_EQ(end.name, "retranscription-warning") << end.payload.dump();
  EXPECT_EQ(end.payload["meetingId"], "m");
  EXPECT_EQ(end.payload["warning"], "No speech detected in audio file");
  EXPECT_TRUE(end.payload["details"].get<std::string>().find("kept as it was") != std::string::npos) << end.payload.dump();
  EXPECT_EQ(count_events("retranscription-error"), 0u);
  expect_kept_everything();
  EXPECT_EQ(unloaded(), std::vector<BatchEngine>{BatchEngine::Parakeet});
}

TEST_F(Retranscription, ARefusedInsertKeepsTheOldLinesAndFiles) {
  recording({speech("Welcome everyone."), silence(1)});
  // The trigger matches only the scripted engine's word, so it strikes when the run saves its new
  // lines. The old lines must still be there afterwards, so replacing them has to succeed or fail
  // as a whole.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON transcripts WHEN NEW.transcript = 'hej' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_TRUE(start());
  expect_failed_keeping_everything("Failed to insert transcript: ", true);
}

TEST_F(Retranscription, ACapitalisedParakeetChoosesWhisper) {
  recording({speech("Welcome everyone."), silence(1)});
  // The provider name is matched with its case: "parakeet" picks the scripted engine, while
  // "Parakeet" falls to Whisper. The empty call list shows that the scripted engine was not tried,
  // and the unload list that the chosen engine is unloaded even after a failure.
  ASSERT_TRUE(start({{"provider", "Parakeet"}}));
  expect_failed_keeping_everything("Whisper", true);  // no Whisper engine in this test
  EXPECT_TRUE(engine_->calls.empty());
  EXPECT_EQ(unloaded(), std::vector<BatchEngine>{BatchEngine::Whisper});
}

TEST_F(Retranscription, AFolderWithoutARecordingFails) {
  // No recording was written, so the folder holds just metadata.json when the run looks for audio.
  ASSERT_TRUE(start());
  expect_failed_keeping_everything("No audio file found in: ", true);
}

TEST_F(Retranscription, ACancelAtEachCheckpointStopsTheRunBeforeSaving) {
  // Over 60 s, so that speech detection reports (and can be stopped) as it goes.
  recording({silence(62), speech("First point. Second point. Third point."), silence(1)});
  // Each case is one run over the same recording and has to leave the meeting ready for the next.
  // The fourth differs in its message because the detector itself is stopped midway and its error
  // is wrapped, while the others stop at a check between steps.
  const struct {
    std::string at;  // the progress event after which the user cancels ("vad >20": the detector's first report)
    std::string error;
  } cases[] = {
      {"decoding 5", "Retranscription cancelled"},
      {"decoding 15", "Retranscription cancelled"},
      {"vad 20", "Retranscription cancelled"},
      {"vad >20", "VAD processing failed: VAD processing cancelled"},
      {"transcribing 25", "Retranscription cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    // final_event() would answer with the first run's error in every later pass, so each pass
    // waits for the count to grow past this value.
    const std::size_t errors_before = count_events("retranscription-error");
    // The listener raises the same flag that the run checks. Nothing here lowers it between
    // passes, so a new run has to begin with it lowered, or the fourth case would end too early
    // and with another message.
    const auto id = h_.app().events().listen("retranscription-progress", [&c, &slot = retranscription_slot(h_.app())](const json& p) {
      const std::string stage = p["stage"];
      const int percent = p["progress_percentage"];
      // With "vad >20", the event "vad 20" is no hit but "vad 21" is; the other cases need the
      // exact text, such as "decoding 15".
      const bool hit = c.at == "vad >20" ? stage == "vad" && percent > 20 : c.at == stage + " " + std::to_string(percent);
      if (hit) slot.cancelled = true;
    });
    ASSERT_TRUE(start());
    ASSERT_TRUE(test_support::eventually([&] { return count_events("retranscription-error") > errors_before; }, std::chrono::seconds(120)));
    h_.app().events().unlisten(id);
    // The last event of the log must be the error: a cancelled run reports nothing after it.
    EXPECT_EQ(h_.events().back().name, "retranscription-error");
    EXPECT_EQ(h_.events().back().payload["error"], c.error);
    EXPECT_TRUE(test_support::eventually([this] { return !retranscription_slot(h_.app()).in_progress.load(); }));
    EXPECT_EQ(lines().size(), 2u);
  }
  EXPECT_EQ(count_events("retranscription-complete"), 0u);
  EXPECT_EQ(read_file(folder_ / "metadata.json"), metadata_before_);
}

TEST_F(Retranscription, OneRunAtATimeAndCancelNeedsOne) {
  auto idle = h_.call("cancel_retranscription_command");
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error(), "No retranscription in progress");

  recording({speech("First point. Second point."), silence(1)});
  std::mutex m;
  std::condition_variable cv;
  bool inside = false, go_on = false;
  // Holds the run inside the engine's call, a known point at which the slot is taken. Once go_on
  // is set it stays set, so calls for further speech segments pass straight through.
  engine_->on_call = [&] {
    std::unique_lock lock(m);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
  };
  ASSERT_TRUE(start());
  {
    std::unique_lock lock(m);
    // Waits until the engine has been entered, so the commands below surely meet a run in
    // progress.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside; }));
  }
  EXPECT_EQ(h_.call("is_retranscription_in_progress_command").value_or(nullptr), true);
  auto second = start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Retranscription already in progress");
  // The command for the rest of a recording is refused as well while a re-transcription of the
  // meeting runs.
  auto rest = h_.call("api_transcribe_rest", {{"meetingId", "m"}});
  ASSERT_FALSE(rest);
  {
    std::lock_guard lock(m);
    // Set under the lock, so the change cannot slip between the waiting thread's check of the
    // predicate and its sleep.
    go_on = true;
  }
  cv.notify_all();
  EXPECT_EQ(final_event().name, "retranscription-complete");
  // One final event in total: the refused second start reported through its reply and left no
  // event of its own.
  EXPECT_EQ(count_events("retranscription-complete") + count_events("retranscription-error"), 1u);
}

// While the meeting's cloud work holds its in-flight claim (a job for the rest of it, say), a
// re-transcription would write its lines beside that work's: it is refused, and nothing starts.
TEST_F(Retranscription, AMeetingWhoseCloudWorkIsRunningIsRefused) {
  recording({speech("Welcome."), silence(1)});
  {
    // The claim lasts until the end of this block. Leaving the block gives it back, which lets the
    // start after it go through.
    auto claim = brisel_core::cloud::jobs::FlightGuard::begin("m");
    ASSERT_TRUE(claim);
    auto refused = start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kCloudWorkRunning);
    // Refused before the slot is taken or an event is sent, so a refusal needs no clean-up.
    EXPECT_FALSE(retranscription_slot(h_.app()).in_progress);
    EXPECT_TRUE(h_.events().empty());
  }
  ASSERT_TRUE(start());
  EXPECT_EQ(final_event().name, "retranscription-complete");
}

TEST_F(Retranscription, OnlyTheMeetingsOwnFolderIsAccepted) {
  recording({speech("Welcome."), silence(1)});
  const fs::path other = h_.root() / "Someone else's";
  fs::create_directories(other);
  // The other folder gets a real recording, so the refusals below cannot come from missing audio.
  std::ofstream(other / "audio.wav") << read_file(folder_ / "audio.wav");
  // The second path begins with the meeting's own folder but resolves to the other one, so
  // comparing the beginning of the text would let it through. The third pairs a folder that exists
  // with an id that does not, and gets the same message.
  const struct {
    const char* name;
    std::string meeting;
    std::string folder;
  } refused[] = {
      {"another meeting's folder", "m", other.string()},
      {"a path that climbs out and back into another", "m", (folder_ / ".." / "Someone else's").string()},
      {"an unknown meeting", "nope", folder_.string()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto reply = start({{"meetingId", c.meeting}}, c.folder);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "The folder is not this meeting's folder");
  }
  EXPECT_FALSE(retranscription_slot(h_.app()).in_progress);
  EXPECT_TRUE(h_.events().empty());
  // Just the copied audio.wav is there: a refused run wrote no transcript or metadata into the
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(other), fs::directory_iterator()), 1);
  EXPECT_EQ(lines().size(), 2u);

  // The stored folder written with a trailing separator is the same folder.
  ASSERT_TRUE(start(json::object(), folder_.string() + "/"));
  EXPECT_EQ(final_event().name, "retranscription-complete");
}

TEST(RetranscriptionMetadata, AMissingFileIsMadeWithItsTenKeysInOrder) {
  const fs::path folder = test_support::scratch_folder("retranscription-metadata");
  fs::create_directories(folder);
  ASSERT_TRUE(write_retranscription_metadata(folder, "m", "audio.m4a", 12.5));
  const auto text = read_file(folder / "metadata.json");
  const auto metadata = json::parse(text);
  std::vector<std::string> keys;
  // The plain json type sorts its keys when parsing and would hide the order in the file;
  // ordered_json keeps the order as written.
  const auto in_order = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : in_order.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_file", "completed_at", "created_at", "duration_seconds", "meeting_id", "retranscribed_at",
                                            "source", "status", "transcript_file", "version"}));
  EXPECT_EQ(metadata["audio_file"], "audio.m4a");
  EXPECT_EQ(metadata["source"], "retranscription");
  EXPECT_EQ(metadata["duration_seconds"], 12.5);

  // JSON that is not an object goes back unchanged; a non-finite duration is null.
  std::ofstream(folder / "metadata.json", std::ios::trunc) << "[1,2]";
  ASSERT_TRUE(write_retranscription_metadata(folder, "m", "audio.m4a", 1.0));
  EXPECT_EQ(json::parse(read_file(folder / "metadata.json")), json::parse("[1,2]"));
  // Removed so that the next call makes a new file. The array left from the step above would come
  // back unchanged and hold no duration to look at.
  fs::remove(folder / "metadata.json");
  ASSERT_TRUE(write_retranscription_metadata(folder, "m", "audio.m4a", std::nan("")));
  EXPECT_TRUE(json::parse(read_file(folder / "metadata.json"))["duration_seconds"].is_null());
}

// The bytes 0xff and 0xfe cannot occur in UTF-8, and JSON text has to be UTF-8. The whole name is
// replaced, extension included, so a .wav file is recorded as audio.mp4.
TEST(RetranscriptionMetadata, AnAudioNameThatIsNotUtf8IsRecordedAsAudioMp4) {
  EXPECT_EQ(audio_file_name("/m/audio.m4a"), "audio.m4a");
  EXPECT_EQ(audio_file_name("/m/\xff\xfe.wav"), "audio.mp4");
}

// The cloud branch: the job runs inside the task without a `cloud_jobs` row and is deleted at the
// service once its result is in.
class CloudRetranscription : public Retranscription {
 protected:
  // The base opens the database that the cloud settings are written to, and the environment has to
  // be registered before a test starts a run, since it brings in the manual clock and the replaced
  // speaker step.
  void SetUp() override {
    Retranscription::SetUp();
    process_in_cloud(service_.base_url());
    auto env = std::make_shared<import::ImportEnv>();
    env->clock = clock_;
    // Takes the place of the speaker step: it notes the meeting, the number of speaker lines and
    // how many transcript rows are stored at that moment, which lets a test check the order. It
    // runs in the task, hence the lock.
    env->apply_speakers = [this](brisel_core::database::Pool&, std::string_view meeting_id,
                                 const std::vector<brisel_core::cloud::speakers::SpeakerLine>& lines,
                                 const std::vector<brisel_core::cloud::CloudSpeaker>&, bool)
        -> std::expected<brisel_core::cloud::speakers::ApplyCounts, std::string> {
      std::lock_guard lock(mutex_);
      speakers_.emplace_back(meeting_id, lines.size());
      rows_at_speakers_ = lines_now();
      return brisel_core::cloud::speakers::ApplyCounts{};
    };
    ASSERT_TRUE(h_.app().state().manage(env));
    service_.reply("DELETE", "/v1/jobs/job-1", {.status = 204});
  }
  std::size_t lines_now() { return lines().size(); }
  // Should the run not end as the test expects (a failure), it still ends before the test does:
  // the service answers and goes away, and the polls' waits pass. `always` ends it at any rate.
  void ends_before_the_test(bool always) { end_always_ = always, end_armed_ = true; }
  void TearDown() override {
    // Has to come before the base's TearDown, which waits for the slot to become free: a run stuck
    // on a held upload or on the manual clock would not free it.
    if (end_armed_ && (end_always_ || HasFailure())) test::end_what_hangs(service_, *clock_, [this] { return retranscription_slot(h_.app()).in_progress.load(); });
    Retranscription::TearDown();
  }
  void status(const std::string& state, double until) {
    service_.reply("GET", "/v1/jobs/job-1", {.body = json{{"status", state}, {"transcribedUntil", until}}.dump()});
  }

  // Destroyed before the base's harness, because a derived class's members go first. No run may
  // still be talking to the service once TearDown has returned.
  brisel_core::test_support::FakeCloud service_;
  // Shared with the registered environment, so the run's waits pass when the test advances this
  // clock.
  std::shared_ptr<brisel_core::sync::ManualClock> clock_ = std::make_shared<brisel_core::sync::ManualClock>();
  bool end_armed_ = false;
  bool end_always_ = false;
  std::vector<std::pair<std::string, std::size_t>> speakers_;
  std::size_t rows_at_speakers_ = 0;
};

TEST_F(CloudRetranscription, TheJobsLinesReplaceTheTranscriptThenItsSpeakersAndOutcomeAreStored) {
  recording({speech("Welcome everyone."), silence(1)});
  service_.reply("GET", "/v1/jobs/job-1/result",
                 {.body = R"({"transcript":[{"start":0,"end":1.5,"text":"Welcome everyone.","speaker":"s1"},)"
                          R"({"start":2,"end":3,"text":"Thanks.","speaker":"s2"}],)"
                          R"("outcome":{"summary":"A short welcome."},)"
                          R"("speakers":[{"id":"s1","seconds":1.5},{"id":"s2","seconds":1}]})"});
  status("done", 3);
  ASSERT_TRUE(start({{"language", "auto"}}));
  // The run has to be waiting before the clock moves; an advance made earlier could pass before
  // there is a wait to end.
  ASSERT_TRUE(clock_->await_waiters(1, std::chrono::seconds(60)));
  clock_->advance(std::chrono::seconds(3));

  const auto done = final_event();
  ASSERT_EQ(done.name, "retranscription-complete") << done.payload.dump();
  EXPECT_EQ(done.payload["segments_count"], 2);
  EXPECT_EQ(done.payload["mode"], "full");
  const auto all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text, "Welcome everyone.");
  EXPECT_EQ(all[1].text, "Thanks.");
  ASSERT_EQ(speakers_.size(), 1u);
  EXPECT_EQ(speakers_[0], (std::pair<std::string, std::size_t>{"m", 2}));
  EXPECT_EQ(rows_at_speakers_, 2u) << "the speakers come after the lines are saved";
  // The count is cast because text() reads a text column. Zero means the job ran without a queue
  // row.
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) AS v FROM cloud_jobs"), "0");
  EXPECT_EQ(text("SELECT LOWER(status) AS v FROM summary_processes WHERE meeting_id = 'm'"), "completed");

  // The result is fetched, then the job deleted.
  std::vector<std::string> order;
  // Keeps the requests about this job. Polls may come before the last two, so just the end of the
  // list is compared.
  for (const auto& r : service_.requests()) {
    if (r.path.starts_with("/v1/jobs/job-1")) order.push_back(r.method + " " + r.path);
  }
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[order.size() - 2], "GET /v1/jobs/job-1/result");
  EXPECT_EQ(order.back(), "DELETE /v1/jobs/job-1");
  // No language hint for "auto".
  const auto uploads = service_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  bool automatic = false;
  // The upload has several parts, and it is enough that one of them holds the setting.
  for (const auto& part : uploads[0].parts) automatic |= part.content.find(R"("language":"auto")") != std::string::npos;
  EXPECT_TRUE(automatic);
}

// The cloud branch is the meeting's cloud work while it runs: it holds the meeting's claim, so the
// job queue, the resume pass and an outcome rewrite leave the meeting alone, and gives it back
// when it ends.
TEST_F(CloudRetranscription, ACloudRunHoldsTheMeetingsClaimUntilItEnds) {
  recording({speech("Welcome everyone."), silence(1)});
  service_.reply("GET", "/v1/jobs/job-1/result",
                 {.body = R"({"transcript":[{"start":0,"end":1.5,"text":"Welcome everyone.","speaker":"s1"}],)"
                          R"("outcome":{"summary":"A welcome."},"speakers":[{"id":"s1","seconds":1.5}]})"});
  status("done", 2);
  // Holding the upload stops the run at a known point, with its claim taken, while the claim is
  // examined.
  service_.hold_uploads();
  ASSERT_TRUE(start());
  ends_before_the_test(true);
  ASSERT_TRUE(test_support::eventually([&] { return service_.held_uploads() == 1; }, std::chrono::seconds(60)));
  EXPECT_TRUE(brisel_core::cloud::jobs::is_in_flight("m"));
  EXPECT_FALSE(brisel_core::cloud::jobs::FlightGuard::begin("m"));
  service_.release_uploads();
  ASSERT_TRUE(clock_->await_waiters(1, std::chrono::seconds(60)));
  clock_->advance(std::chrono::seconds(3));
  EXPECT_EQ(final_event().name, "retranscription-complete");
  // Read without polling, so the claim must already be given back when the complete event becomes
  // visible.
  EXPECT_FALSE(brisel_core::cloud::jobs::is_in_flight("m"));
}

// A cancel ends the cloud branch's wait on the service at once, wherever it waits: an upload
// whose answer does not come, or a status request left hanging. The run ends cancelled, the old
// transcript kept, the slot and the meeting's claim free.
TEST_F(CloudRetranscription, ACancelEndsAnUploadOrAStatusRequestThatHangs) {
  recording({speech("Welcome everyone."), silence(1)});
  // The second pass starts on the same meeting, so it also needs the first cancelled run to have
  // freed the slot and the claim.
  for (const auto where : {test::Hang::Upload, test::Hang::Status}) {
    SCOPED_TRACE(test::hang_name(where));
    const std::size_t errors_before = count_events("retranscription-error");
    test::hang_at(service_, where);
    ASSERT_TRUE(start());
    ends_before_the_test(false);
    ASSERT_TRUE(test::reaches_the_hang(service_, *clock_, where));
    // Goes through the user's command instead of setting the flag directly, because the cancel
    // must also wake a request that is waiting on the service.
    auto cancelled = h_.call("cancel_retranscription_command");
    ASSERT_TRUE(cancelled) << cancelled.error().dump();
    ASSERT_TRUE(test_support::eventually([&] { return count_events("retranscription-error") > errors_before; }, std::chrono::seconds(20)))
        << "the cancel did not end the wait on the service";
    EXPECT_EQ(final_event().name, "retranscription-error");
    // Read from the end of the log, since final_event() answers with the first pass's error both
    // times. The text differs from the local branch's "Retranscription cancelled".
    EXPECT_EQ(h_.events().back().payload["error"], "Cancelled");
    EXPECT_TRUE(test_support::eventually([this] { return !retranscription_slot(h_.app()).in_progress.load(); }));
    EXPECT_FALSE(brisel_core::cloud::jobs::is_in_flight("m"));
    EXPECT_EQ(lines().size(), 2u);
  }
  service_.release_uploads();
}

}  // namespace
}  // namespace app_lib::audio::retranscription
