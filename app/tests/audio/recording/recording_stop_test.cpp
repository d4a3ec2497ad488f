// The recording stop through the dispatcher, on a fake audio host, with a fake worker and a stop
// clock the test moves: the events the pages see, the lines caught while
// stopping, concurrent stops, the drain's give-up and skip, and the engine unloaded by provider.
// Audio saving is off here; the saving stop is in recording_save_integration_test.cpp.
#include <cmath>
#include <fstream>

#include "database/date_time.h"
#include "recording_fixture.h"

namespace app_lib::audio::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::vector<std::string> kStages = {"stopping_audio", "processing_transcripts", "unloading_model", "finalizing", "complete"};

json line(std::uint64_t sequence, const std::string& text) {
  return worker::TranscriptUpdate{.text = text,
                                  .timestamp = "00:0" + std::to_string(sequence),
                                  .sequence_id = sequence,
                                  .chunk_start_time = 1.0 * sequence,
                                  .confidence = 0.9f,
                                  .audio_start_time = 1.0 * sequence,
                                  .audio_end_time = 1.0 * sequence + 0.5,
                                  .duration = 0.5};
}

json read_json(const fs::path& file) {
  std::ifstream in(file);
  return json::parse(in);
}

class RecordingStop : public RecordingFixture {
 public:
  void SetUp() override {
    RecordingFixture::SetUp();
    set_auto_save(false);
  }
};

TEST_F(RecordingStop, FiveStagesThenTheStopInfoWithTheLinesThatArrivedWhileStopping) {
  use_stop_seams();
  start();
  h.app().emit("transcript-update", line(1, "Before the stop"));

  // The second line comes while the worker drains, when the manager is already out of its slot.
  worker_end.store(WorkerEnd::Never);
  std::thread late([&] {
    EXPECT_TRUE(test_support::eventually([&] { return (*area().running).stopping.load() && !running() && live().drain_started.load(); }))
        << "the stop never reached the drain with the manager out of its slot";
    h.app().emit("transcript-update", line(2, "During the drain"));
    worker_release.store(true);
  });
  auto stopped = h.call("stop_recording", {{"args", {{"save_path", (recordings() / "x" / "y.json").string()}}}});
  late.join();
  ASSERT_TRUE(stopped) << stopped.error().dump();
  stop_feeding();

  EXPECT_EQ(stages(), kStages);
  const auto infos = payloads("recording-stopped");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(h.events().back().name, "recording-stopped");
  const json& info = infos[0];
  EXPECT_EQ(info.size(), 10u);
  EXPECT_TRUE(info["recording_id"].is_string()) << "the save names the recording by it";
  EXPECT_EQ(info["message"], "Recording stopped - frontend will save after all transcripts received");
  EXPECT_EQ(info["meeting_name"], "Weekly Sync");
  EXPECT_TRUE(info["platform"].is_null());
  EXPECT_TRUE(info["started_at"].is_string());
  EXPECT_TRUE(info["ended_at"].is_string());
  EXPECT_EQ(info["cloud"], false);
  EXPECT_TRUE(info["save_error"].is_null());
  ASSERT_TRUE(info["folder_path"].is_string());

  const fs::path folder = info["folder_path"].get<std::string>();
  const json transcripts = read_json(folder / "transcripts.json");
  ASSERT_EQ(transcripts["segments"].size(), 2u) << transcripts.dump();
  EXPECT_EQ(transcripts["segments"][0]["text"], "Before the stop");
  EXPECT_EQ(transcripts["segments"][1]["text"], "During the drain");
  EXPECT_EQ(read_json(folder / "metadata.json")["status"], "completed");

  EXPECT_FALSE((*area().running).recording.load());
  EXPECT_FALSE((*area().running).stopping.load());
  EXPECT_EQ(running(), nullptr);
  // A page that missed the event can still take the stop info, once.
  EXPECT_EQ(h.call("recording_session_take_stopped_info").value(), info);
  // The listener is gone: a late line reaches nothing.
  h.app().emit("transcript-update", line(3, "After the stop"));
  std::lock_guard lock(area().tail.mutex);
  EXPECT_TRUE(area().tail.segments.empty());
}

// The calendar clock and the recording's own clock part ways (here the calendar hardly moves
// while 112 s are recorded): the stored span is the recorded time, pauses left out.
TEST_F(RecordingStop, TheStoredSpanIsTheRecordedTimeWhateverTheCalendarClockDid) {
  manual_state_clock = true;
  use_stop_seams();
  start();
  advance(100s);
  ASSERT_TRUE(h.call("pause_recording"));
  advance(600s);
  ASSERT_TRUE(h.call("resume_recording"));
  advance(12s);
  ASSERT_TRUE(h.call("stop_recording", {{"args", {{"save_path", (recordings() / "x" / "y.json").string()}}}}));
  stop_feeding();
  const auto infos = payloads("recording-stopped");
  ASSERT_EQ(infos.size(), 1u);
  const auto started = brisel_core::database::parse_rfc3339(infos[0]["started_at"].get<std::string>());
  const auto ended = brisel_core::database::parse_rfc3339(infos[0]["ended_at"].get<std::string>());
  ASSERT_TRUE(started && ended) << infos[0].dump();
  // The recorded time as the recording measured it (from its first samples, pauses left out),
  // not the hundred milliseconds the calendar clock moved.
  const double measured = read_json(fs::path(infos[0]["folder_path"].get<std::string>()) / "metadata.json")["duration_seconds"];
  EXPECT_GE(measured, 100.0);
  EXPECT_LE(measured, 112.0);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*ended - *started).count(), std::llround(measured * 1000));
}

TEST_F(RecordingStop, ASecondStopWaitsForTheFirstThenAnswersWithoutEvents) {
  use_stop_seams();
  start();
  worker_end.store(WorkerEnd::Never);
  const json args = {{"args", {{"save_path", (recordings() / "a.json").string()}}}};
  std::future<ipc::Reply> first = std::async(std::launch::async, [&] { return h.call("stop_recording", args); });
  EXPECT_TRUE(test_support::eventually([this] { return live().drain_started.load(); })) << "the first stop never reached the drain";
  std::future<ipc::Reply> second = std::async(std::launch::async, [&] { return h.call("stop_recording", args); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "the second stop must wait for the first";
  worker_release.store(true);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(stages(), kStages);
  EXPECT_EQ(payloads("recording-stopped").size(), 1u);
  // With nothing running, a stop answers at once and says nothing.
  EXPECT_TRUE(rc::stop_recording(h.app(), ""));
  EXPECT_EQ(payloads("recording-stopped").size(), 1u);
}

// The stop is the back end's from its start: a page loaded while it runs is told of it (with the
// length it found) rather than of a recording, and once it is done it is held with its payload and
// its lines until the pages let it go. A refused save keeps it; a saved meeting marks it, so that
// a page that ends before letting it go saves no second meeting.
TEST_F(RecordingStop, TheStopIsHeldFromItsStartUntilThePagesLetItGoAfterItsMeeting) {
  ASSERT_TRUE(h.open_database());
  use_stop_seams();
  start();
  h.app().emit("transcript-update", line(1, "Lena owns the rollout"));
  EXPECT_EQ(h.call("recording_session_held_stop").value(), nullptr);
  EXPECT_EQ(h.call("recording_session_peek_pending_stop").value(), false);

  worker_end.store(WorkerEnd::Never);
  std::future<ipc::Reply> stopping = std::async(std::launch::async, [&] { return h.call("stop_recording", {{"args", {{"save_path", ""}}}}); });
  ASSERT_TRUE(test_support::eventually([this] { return live().drain_started.load(); })) << "the stop never reached the drain";
  // The drain starts as the capture hands over its last audio, a moment before the stop notes the
  // length it found: the length is told once it is noted.
  json under_way;
  EXPECT_TRUE(test_support::eventually([&] {
    under_way = h.call("recording_session_held_stop").value();
    return under_way["seconds"].is_number();
  })) << under_way.dump();
  EXPECT_EQ(under_way["stopping"], true);
  EXPECT_EQ(h.call("recording_session_peek_pending_stop").value(), true);
  EXPECT_EQ(h.call("recording_session_take_pending_stop").value(), false);
  const json state = h.call("get_recording_state").value();
  EXPECT_EQ(state["is_stopping"], true);
  EXPECT_EQ(state["active_duration"], under_way["seconds"]);
  worker_release.store(true);
  ASSERT_TRUE(stopping.get());

  const auto infos = payloads("recording-stopped");
  ASSERT_EQ(infos.size(), 1u);
  const json held = h.call("recording_session_held_stop").value();
  EXPECT_EQ(held["stopping"], false);
  EXPECT_EQ(held["recording_now"], false);
  EXPECT_EQ(held["kept"], true);
  EXPECT_EQ(held["info"], infos[0]);
  EXPECT_EQ(held["stop_id"], infos[0]["stop_id"]);
  ASSERT_EQ(held["lines"].size(), 1u) << held.dump();
  EXPECT_EQ(held["lines"][0]["text"], "Lena owns the rollout");
  EXPECT_TRUE(held["meeting_id"].is_null());
  // Taking it leaves it held: a page that takes it and ends leaves it to the next page.
  EXPECT_EQ(h.call("recording_session_take_pending_stop").value(), true);
  EXPECT_EQ(h.call("recording_session_take_pending_stop").value(), true);

  const json folder = infos[0]["folder_path"];
  ASSERT_TRUE(folder.is_string());
  const json page_line = {{"id", "1"}, {"text", "Lena owns the rollout"}, {"timestamp", "00:01"}, {"audio_start_time", 1.0}, {"audio_end_time", 1.5}};
  auto refused = h.call("api_save_transcript", {{"meetingTitle", "Weekly Sync"}, {"transcripts", "not lines"}, {"folderPath", folder}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().dump().find("Invalid transcript data format") != std::string::npos) << refused.error().dump();
  EXPECT_TRUE(h.call("recording_session_held_stop").value()["meeting_id"].is_null()) << "a refused save marked the stop";
  // A meeting saved from another folder (a recovered copy) is not this stop's.
  auto other = h.call("api_save_transcript", {{"meetingTitle", "Other"}, {"transcripts", json::array({page_line})}, {"folderPath", nullptr}});
  ASSERT_TRUE(other) << other.error().dump();
  EXPECT_TRUE(h.call("recording_session_held_stop").value()["meeting_id"].is_null());
  auto saved = h.call("api_save_transcript", {{"meetingTitle", "Weekly Sync"},
                                               {"transcripts", json::array({page_line})},
                                               {"folderPath", folder},
                                               {"recordingId", infos[0]["recording_id"]}});
  ASSERT_TRUE(saved) << saved.error().dump();
  EXPECT_EQ(h.call("recording_session_held_stop").value()["meeting_id"], (*saved)["meeting_id"]);
  EXPECT_EQ(h.call("recording_session_peek_pending_stop").value(), true) << "held until the pages let it go";

  for (const json& id : {json("x"), json(""), json("9999")}) EXPECT_EQ(h.call("recording_session_let_go_stop", {{"stopId", id}}).value(), false) << id;
  EXPECT_EQ(h.call("recording_session_let_go_stop", {{"stopId", held["stop_id"]}}).value(), true);
  EXPECT_EQ(h.call("recording_session_held_stop").value(), nullptr);
  EXPECT_EQ(h.call("recording_session_peek_pending_stop").value(), false);
  EXPECT_EQ(h.call("recording_session_let_go_stop", {{"stopId", held["stop_id"]}}).value(), false);
}

// A take whose audio waited for a consent that never came is handed over as kept nothing, and
// without its lines: whichever page finishes it may save nothing of it.
TEST_F(RecordingStop, AStopOfATakeHeldForConsentHandsOverNothingToSave) {
  use_stop_seams();
  ASSERT_TRUE(h.call("recording_arm_persistence_hold", {{"armed", true}}));
  start();
  h.app().emit("transcript-update", line(1, "Said before anyone agreed"));
  ASSERT_TRUE(h.call("stop_recording", {{"args", {{"save_path", ""}}}}));
  const json held = h.call("recording_session_held_stop").value();
  EXPECT_EQ(held["stopping"], false);
  EXPECT_EQ(held["kept"], false);
  EXPECT_EQ(held["lines"], json::array());
}

TEST_F(RecordingStop, AWorkerThatFinishesNothingForFiveMinutesIsGivenUpAndThePageIsTold) {
  use_stop_seams();
  start();
  worker_end.store(WorkerEnd::Never);
  live().queued.store(7);
  live().completed.store(2);
  // The drain's looks and give-ups are run out; nothing else is.
  ASSERT_TRUE(stopping([&] { return rc::stop_recording(h.app(), ""); }, [](auto left) { return left <= 30s; }));

  const auto stalled = payloads("transcription-drain-stalled");
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0], (json{{"pending_chunks", 5}, {"audio_saved", false}}));
  EXPECT_TRUE(live().skip->load());
  EXPECT_EQ(record_flow::failure::current(h.app()),
            "The transcriber stopped responding when the recording ended, so the rest was skipped to save the session.");

  // The page saw the waiting time grow, twice a second, up to the give-up and its 30 s after.
  std::vector<std::int64_t> elapsed;
  for (const auto& p : payloads("recording-shutdown-progress")) {
    if (p.contains("detailed")) elapsed.push_back(p.at("elapsed_seconds").get<std::int64_t>());
  }
  ASSERT_GT(elapsed.size(), 300u);
  EXPECT_TRUE(std::is_sorted(elapsed.begin(), elapsed.end()));
  EXPECT_GE(elapsed.back(), 300);
  EXPECT_LE(elapsed.back(), 340);
  EXPECT_EQ(stages(), kStages);
  EXPECT_EQ(payloads("recording-stopped").size(), 1u);
}

TEST_F(RecordingStop, SkipIsRefusedWhileRecordingAndDuringTheDrainAnswersThePendingCount) {
  use_stop_seams();
  start();
  auto early = h.call("skip_transcription_drain");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "The recording is still running; there is no transcription backlog to skip");

  worker_end.store(WorkerEnd::OnSkip);
  live().queued.store(3);
  std::future<ipc::Reply> stopping = std::async(std::launch::async, [&] { return h.call("stop_recording", {{"args", {{"save_path", ""}}}}); });
  EXPECT_TRUE(test_support::eventually([this] { return live().drain_started.load(); })) << "the stop never reached the drain";
  auto skipped = h.call("skip_transcription_drain");
  ASSERT_TRUE(skipped) << skipped.error().dump();
  EXPECT_EQ(*skipped, (json{{"pending_chunks", 3}, {"audio_saved", false}}));
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopping.get());
  EXPECT_TRUE(payloads("transcription-drain-stalled").empty());
  EXPECT_EQ(record_flow::failure::current(h.app()), std::nullopt);
}

// Both configuration reads of the stop (before the unload and for the analytics) are bounded: a
// read that never answers must not keep the save and "recording-stopped" from happening.
TEST_F(RecordingStop, AConfigurationReadThatNeverAnswersDoesNotHoldTheSave) {
  std::promise<void> never;
  auto hang = never.get_future().share();
  std::atomic<int> reads{0}, answered{0};
  stop.transcript_config = [&](shell::AppHandle&) -> std::expected<recording_stop::TranscriptConfig, std::string> {
    ++reads;
    hang.wait();
    ++answered;  // the last it touches of the test's
    return recording_stop::TranscriptConfig{"parakeet", "m"};
  };
  std::atomic<bool> tracked{false};
  stop.track_meeting_ended = [&](shell::AppHandle&, const analytics::MeetingEnded& meeting) -> std::expected<void, std::string> {
    EXPECT_EQ(meeting.transcription_provider, "unknown");
    EXPECT_EQ(meeting.microphone_device_type, "Wired");
    EXPECT_EQ(meeting.system_audio_device_type, "Wired");
    tracked.store(true);
    return {};
  };
  stop.limits.config_read = 30s;
  use_stop_seams();
  start();
  // Only a read that hangs is run out.
  ASSERT_TRUE(stopping([&] { return rc::stop_recording(h.app(), ""); }, [&](auto left) { return reads.load() > 0 && left <= 30s; }));
  EXPECT_EQ(reads.load(), 2);
  EXPECT_TRUE(tracked.load());
  const auto infos = payloads("recording-stopped");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0]["folder_path"].is_string());
  EXPECT_TRUE(infos[0]["ended_at"].is_string()) << "the save went through";
  // The hung reads end with the test: their tasks must not outlive what they point to.
  never.set_value();
  EXPECT_TRUE(test_support::eventually([&] { return answered.load() == reads.load(); })) << "a hung read did not end";
}

// The engine the stop unloads, by the configured provider; a dictation keeps every engine.
TEST_F(RecordingStop, TheEngineUnloadedFollowsTheProviderAndEveryReadIsBounded) {
  enum class Config { Ok, Fails, Hangs };
  std::string provider;
  Config config = Config::Ok;
  bool dictating = false;
  std::string unloaded;
  std::promise<void> never;
  auto hang = never.get_future().share();
  auto engine = [&](std::string name) {
    return [&unloaded, name](shell::AppHandle&) -> std::optional<recording_stop::EngineControl> {
      return recording_stop::EngineControl{[] { return std::optional<std::string>("m"); }, [&unloaded, name] {
                                             unloaded += name;
                                             return true;
                                           }};
    };
  };
  std::atomic<bool> hung{false};
  std::atomic<int> hanging{0};
  stop.transcript_config = [&](shell::AppHandle&) -> std::expected<recording_stop::TranscriptConfig, std::string> {
    if (config == Config::Fails) return std::unexpected(std::string("no database"));
    if (config != Config::Hangs) return recording_stop::TranscriptConfig{provider, "m"};
    hung.store(true);
    ++hanging;
    hang.wait();
    recording_stop::TranscriptConfig answer{provider, "m"};
    --hanging;  // the last it touches of the test's
    return answer;
  };
  stop.limits.config_read = 30s;
  stop.is_dictation_active = [&](shell::AppHandle&) { return dictating; };
  stop.whisper_engine = engine("W");
  stop.parakeet_engine = engine("P");
  stop.unload_tolmar = [&](shell::AppHandle&) { unloaded += "T"; };
  use_stop_seams();

  struct Case {
    std::string provider;
    Config config;
    bool dictating;
    std::string unloaded;
  };
  const std::vector<Case> cases = {
      {"parakeet", Config::Ok, false, "P"},   {"tolmar", Config::Ok, false, "T"},   {"localWhisper", Config::Ok, false, "W"},
      {"Parakeet", Config::Ok, false, "W"},   {"parakeet", Config::Fails, false, "W"}, {"parakeet", Config::Hangs, false, "W"},
      {"parakeet", Config::Ok, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " config " + std::to_string(int(c.config)) + (c.dictating ? " dictating" : ""));
    provider = c.provider;
    config = c.config;
    dictating = c.dictating;
    unloaded.clear();
    // A recording flagged as running whose manager is gone: the stop still runs to its end.
    (*area().running).recording.store(true);
    area().cloud.store(true);
    const std::size_t before = payloads("recording-stopped").size();
    hung.store(false);
    // Only a read that hangs is run out.
    ASSERT_TRUE(stopping([&] { return rc::stop_recording(h.app(), ""); }, [&](auto left) { return hung.load() && left <= 30s; }));
    EXPECT_EQ(unloaded, c.unloaded);
    const auto infos = payloads("recording-stopped");
    ASSERT_EQ(infos.size(), before + 1);
    for (const char* key : {"folder_path", "meeting_name", "platform", "started_at", "ended_at", "save_error"}) EXPECT_TRUE(infos.back()[key].is_null()) << key;
    EXPECT_EQ(infos.back()["cloud"], true);
    EXPECT_FALSE(area().cloud.load());
  }
  // The hung read ends with the test: its task must not outlive what it points to.
  never.set_value();
  EXPECT_TRUE(test_support::eventually([&] { return hanging.load() == 0; })) << "the hung read did not end";
}

}  // namespace
}  // namespace app_lib::audio::test
