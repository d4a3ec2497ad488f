// The commands on a running recording, through the dispatcher: pause and resume with their
// durations on a clock the test moves, the live queries, the consent hold's commands and the
// notes and markers journal.
#include <fstream>

#include "audio/recording/persistence_gate.h"
#include "audio/recording/recording_extras.h"
#include "recording_fixture.h"

namespace app_lib::audio::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class RecordingLive : public RecordingFixture {
 public:
  void SetUp() override {
    RecordingFixture::SetUp();
    manual_state_clock = true;
    set_auto_save(false);
    use_stop_seams();
  }
  json state() { return h.call("get_recording_state").value(); }
  std::optional<fs::path> folder() {
    auto path = h.call("get_meeting_folder_path").value();
    if (path.is_null()) return std::nullopt;
    return fs::path(path.get<std::string>());
  }
};

TEST_F(RecordingLive, PauseAndResumeKeepPausedTimeOutOfTheActiveDuration) {
  // Nothing running: refusals and the empty answers.
  EXPECT_EQ(h.call("pause_recording").error(), "No recording is currently active");
  EXPECT_EQ(h.call("resume_recording").error(), "No recording is currently active");
  EXPECT_EQ(h.call("is_recording_paused").value(), false);
  EXPECT_EQ(state().dump(),
            R"({"active_duration":null,"current_pause_duration":null,"is_active":false,"is_paused":false,"is_recording":false,"recording_duration":null,"total_pause_duration":0.0})");
  EXPECT_TRUE(h.call("get_recording_meeting_name").value().is_null());
  EXPECT_TRUE(h.call("get_meeting_folder_path").value().is_null());
  EXPECT_EQ(h.call("get_transcript_history").value(), json::array());

  start();
  EXPECT_EQ(h.call("resume_recording").error(), "Recording is not paused");
  advance(20s);
  ASSERT_TRUE(h.call("pause_recording"));
  EXPECT_EQ(h.call("pause_recording").error(), "Recording is already paused");
  EXPECT_EQ(payloads("recording-paused"), (std::vector<json>{json{{"message", "Recording paused"}}}));
  advance(5s);
  json s = state();
  EXPECT_EQ(s["is_recording"], true);
  EXPECT_EQ(s["is_paused"], true);
  EXPECT_EQ(s["is_active"], false);
  EXPECT_DOUBLE_EQ(s["recording_duration"].get<double>(), 25.0);
  EXPECT_DOUBLE_EQ(s["current_pause_duration"].get<double>(), 5.0);
  EXPECT_DOUBLE_EQ(s["total_pause_duration"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(s["active_duration"].get<double>(), 20.0);
  EXPECT_EQ(h.call("is_recording_paused").value(), true);

  ASSERT_TRUE(h.call("resume_recording"));
  EXPECT_EQ(payloads("recording-resumed"), (std::vector<json>{json{{"message", "Recording resumed"}}}));
  advance(10s);
  s = state();
  EXPECT_EQ(s["is_paused"], false);
  EXPECT_EQ(s["is_active"], true);
  EXPECT_TRUE(s["current_pause_duration"].is_null());
  EXPECT_DOUBLE_EQ(s["total_pause_duration"].get<double>(), 5.0);
  EXPECT_DOUBLE_EQ(s["active_duration"].get<double>(), 30.0);

  EXPECT_EQ(h.call("get_recording_meeting_name").value(), "Weekly Sync");
  ASSERT_TRUE(folder());
  EXPECT_TRUE(fs::is_directory(*folder()));
  h.app().emit("transcript-update", json(worker::TranscriptUpdate{.text = "Hello",
                                                                  .timestamp = "00:01",
                                                                  .sequence_id = 4,
                                                                  .chunk_start_time = 1.0,
                                                                  .confidence = 0.9f,
                                                                  .audio_start_time = 1.0,
                                                                  .audio_end_time = 2.0,
                                                                  .duration = 1.0}));
  EXPECT_EQ(h.call("get_transcript_history").value().dump(),
            R"([{"audio_end_time":2.0,"audio_start_time":1.0,"confidence":0.9,"display_time":"00:01","duration":1.0,"id":"seg_4","sequence_id":4,"text":"Hello"}])");

  // A paused recording stops like any other and is no longer paused.
  ASSERT_TRUE(h.call("pause_recording"));
  ASSERT_TRUE(h.call("stop_recording", {{"args", {{"save_path", ""}}}}));
  EXPECT_EQ(h.call("is_recording_paused").value(), false);
  EXPECT_EQ(state()["is_recording"], false);
}

// The live journal: refused entries are dropped silently, accepted ones reach the meeting folder.
// Moments are told apart in whole microseconds, so 12.001 stays apart from 12.0 as typed.
TEST_F(RecordingLive, NotesAndMarkersAreJournalledInTheMeetingFolder) {
  EXPECT_EQ(h.call("recording_add_note", {{"t", 1.0}, {"text", "x"}}).error(), "No recording in progress");
  EXPECT_EQ(h.call("recording_add_marker", {{"t", 1.0}}).error(), "No recording in progress");
  EXPECT_FALSE(h.call("recording_add_marker", {{"t", "soon"}}));

  start();
  for (double t : {12.0, 12.0005, 12.001, 12.002, -3.0}) ASSERT_TRUE(h.call("recording_add_marker", {{"t", t}}));
  for (auto [t, text] : std::vector<std::pair<double, std::string>>{{5.0, "  decision  "}, {5.0004, "decision"}, {5.0, "Decision"}, {6.0, " \t "}}) {
    ASSERT_TRUE(h.call("recording_add_note", {{"t", t}, {"text", text}}));
  }
  const fs::path journal = *folder() / "extras-journal.json";
  ASSERT_TRUE(fs::exists(journal));
  std::ifstream in(journal);
  EXPECT_EQ(json::parse(in),
            (json{{"markers", {12.0, 12.001, 12.002, -3.0}}, {"notes", {{{"t", 5.0}, {"text", "decision"}}, {{"t", 5.0}, {"text", "Decision"}}}}}));
  ASSERT_TRUE(h.call("stop_recording", {{"args", {{"save_path", ""}}}}));
  // The stop leaves the journal for the page's save; the commands refuse from now on.
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_EQ(h.call("recording_add_marker", {{"t", 1.0}}).error(), "No recording in progress");
}

TEST_F(RecordingLive, AHeldRecordingKeepsItsNotesInMemoryUntilReleaseAndDiscardDropsThem) {
  // With nothing running: the default status, release refused, discard a no-op.
  EXPECT_EQ(h.call("recording_persistence_state").value(), (json{{"held", false}, {"state", "released"}, {"bufferedSeconds", 0.0}, {"capSeconds", 600.0}}));
  EXPECT_EQ(h.call("recording_release_persistence_hold").error(), "No recording in progress");
  EXPECT_TRUE(h.call("recording_discard_held").value().is_null());
  // Disarming before a start cancels an earlier arm; arming is taken by the next start only.
  ASSERT_TRUE(h.call("recording_arm_persistence_hold", {{"armed", true}}));
  ASSERT_TRUE(h.call("recording_arm_persistence_hold", {{"armed", false}}));
  EXPECT_FALSE(area().hold_armed.load());
  ASSERT_TRUE(h.call("recording_arm_persistence_hold", {{"armed", true}}));

  start();
  EXPECT_FALSE(area().hold_armed.load());
  EXPECT_EQ(h.call("recording_persistence_state").value(), (json{{"held", true}, {"state", "held"}, {"bufferedSeconds", 0}, {"capSeconds", 600}}));
  ASSERT_TRUE(h.call("recording_add_marker", {{"t", 2.0}}));
  ASSERT_TRUE(h.call("recording_add_note", {{"t", 3.0}, {"text", "consent asked"}}));
  EXPECT_FALSE(folder()) << "nothing of a held meeting reaches the disk";

  auto released = h.call("recording_release_persistence_hold");
  ASSERT_TRUE(released) << released.error().dump();
  EXPECT_EQ(*released, 0.0);
  EXPECT_EQ(h.call("recording_persistence_state").value()["state"], "released");
  ASSERT_TRUE(folder());
  const fs::path journal = *folder() / "extras-journal.json";
  ASSERT_TRUE(fs::exists(journal));
  // A second release hands nothing over and flushes the journal again.
  EXPECT_EQ(h.call("recording_release_persistence_hold").value(), 0.0);

  // Discarding after a release: the state stays released, but the journal and the lines go.
  h.app().emit("transcript-update", json(worker::TranscriptUpdate{
                                        .text = "Hi", .timestamp = "00:00", .sequence_id = 1, .audio_end_time = 1.0, .duration = 1.0}));
  ASSERT_EQ(h.call("get_transcript_history").value().size(), 1u);
  ASSERT_TRUE(h.call("recording_discard_held"));
  EXPECT_EQ(h.call("recording_persistence_state").value()["state"], "released");
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_TRUE(recording_extras::snapshot(h.app()).journal.empty());
  EXPECT_EQ(h.call("get_transcript_history").value(), json::array());
  // No longer held: a new marker is written to the folder again.
  ASSERT_TRUE(h.call("recording_add_marker", {{"t", 9.0}}));
  EXPECT_TRUE(fs::exists(journal));
}

// The hold's cap, as the commands report it: 1,000 mixed chunks of 600 ms fill exactly 600 s; the
// 1,001st overflows the hold, which then drops everything and is not held any more.
TEST_F(RecordingLive, AHoldTakesExactlyAThousandMixedChunksAndOverflowsOnTheNext) {
  ASSERT_TRUE(h.call("recording_arm_persistence_hold", {{"armed", true}}));
  start();
  persistence_gate::HoldHandle hold = [&] {
    std::lock_guard lock(area().manager.mutex);
    return *area().manager.manager->saver().hold();
  }();
  const recording_state::AudioChunk chunk{std::vector<float>(28'800, 0.1f), 48'000, 0.0, 0, recording_state::DeviceType::Microphone};
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(hold.offer(chunk).kind, persistence_gate::OfferOutcomeKind::Held) << i;
  EXPECT_EQ(h.call("recording_persistence_state").value(), (json{{"held", true}, {"state", "held"}, {"bufferedSeconds", 600}, {"capSeconds", 600}}));
  EXPECT_EQ(hold.offer(chunk).kind, persistence_gate::OfferOutcomeKind::Overflow);
  EXPECT_EQ(h.call("recording_persistence_state").value(), (json{{"held", false}, {"state", "overflowed"}, {"bufferedSeconds", 0}, {"capSeconds", 600}}));
  // Releasing after an overflow saves nothing and leaves it overflowed.
  EXPECT_EQ(h.call("recording_release_persistence_hold").value(), 0.0);
  EXPECT_EQ(h.call("recording_persistence_state").value()["state"], "overflowed");
}

}  // namespace
}  // namespace app_lib::audio::test
