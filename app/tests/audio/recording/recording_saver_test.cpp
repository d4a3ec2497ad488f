// The meeting folder files exactly as other programs read them, and the consent hold's effect on
// the disk. No audio is saved here; the storage tests with FFmpeg are the integration ones.
#include <gtest/gtest.h>

#include "audio/recording/recording_saver.h"
#include "recording/metadata_file.h"
#include "saver_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace app_lib::audio::recording_saver {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::SaverFixture;

LiveTranscriptSegment line(std::uint64_t seq, std::string text, double start, double end, std::optional<float> confidence) {
  return {"seg_" + std::to_string(seq), std::move(text), start, end, end - start, "00:0" + std::to_string(seq), confidence, seq};
}

// Compared byte for byte, so key order, indentation and the explicit nulls all matter. The two
// identity keys differ from run to run and are spliced in by the test after `status`.
constexpr auto kRecordingMetadata = R"({
  "version": "1.0",
  "meeting_id": null,
  "meeting_name": "Weekly sync",
  "created_at": "2025-03-04T09:30:12.500+00:00",
  "completed_at": null,
  "duration_seconds": null,
  "devices": {
    "microphone": null,
    "system_audio": null
  },
  "audio_file": "",
  "transcript_file": "transcripts.json",
  "sample_rate": 48000,
  "status": "recording"
})";

// The same record after the stop. `summary_status` stands last because another writer adds it
// after the identity keys are already there, so the splice after `status` lands in front of it.
constexpr auto kCompletedMetadata = R"({
  "version": "1.0",
  "meeting_id": "m-42",
  "meeting_name": "Weekly sync",
  "created_at": "2025-03-04T09:30:12.500+00:00",
  "completed_at": "2025-03-04T10:00:00+00:00",
  "duration_seconds": 1834.2,
  "devices": {
    "microphone": "Built-in Microphone",
    "system_audio": null
  },
  "audio_file": "",
  "transcript_file": "transcripts.json",
  "sample_rate": 48000,
  "status": "completed",
  "summary_status": "done"
})";

constexpr auto kTranscripts = R"({
  "last_updated": "2025-03-04T09:30:12.500+00:00",
  "segments": [
    {
      "audio_end_time": 2.5,
      "audio_start_time": 0.0,
      "confidence": 0.8700000047683716,
      "display_time": "00:01",
      "duration": 2.5,
      "id": "seg_1",
      "sequence_id": 1,
      "text": "Hello \"team\""
    },
    {
      "audio_end_time": 4.0,
      "audio_start_time": 3.0,
      "confidence": null,
      "display_time": "00:02",
      "duration": 1.0,
      "id": "seg_2",
      "sequence_id": 2,
      "text": "Next: budget"
    }
  ],
  "total_segments": 2,
  "version": "1.0"
})";

TEST(RecordingSaverFiles, MetadataAndTranscriptsExactlyAsWritten) {
  SaverFixture f;
  RecordingSaver saver(f.runtime, f.options());
  saver.set_meeting_name("Weekly sync");
  auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  saver.start_accumulation(false, std::move(rx));
  const auto folder = saver.meeting_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->filename(), "Weekly sync_2025-03-04_09-30");
  // The recording's identity (unique across runs) and the folder's first name close the record.
  const auto recording = brisel_core::recording::metadata_file::recording_of(*folder);
  ASSERT_TRUE(recording);
  // The folder path goes in without JSON escaping, so the comparison relies on a scratch path free
  // of quotes and backslashes.
  const std::string identity = ",\n  \"recording_id\": \"" + *recording + "\",\n  \"first_folder\": \"" + folder->string() + "\"";
  // `after` must occur in the text: the position that `find` returns is used unchecked, and a miss
  // would wrap around and insert the identity at a wrong place. The text is taken by value, so the
  // shared constants stay as they are.
  auto with_identity = [&](std::string text, std::string_view after) { return text.insert(text.find(after) + after.size(), identity); };
  EXPECT_EQ(read_file(*folder / "metadata.json"), with_identity(kRecordingMetadata, "\"status\": \"recording\""));
  // The checkpoint directory belongs to audio saving, which `start_accumulation(false, ...)`
  // turned off.
  EXPECT_FALSE(fs::exists(*folder / ".checkpoints"));

  saver.add_transcript_segment(line(1, "Hello", 0.0, 2.0, std::nullopt));
  saver.add_transcript_segment(line(2, "Next: budget", 3.0, 4.0, std::nullopt));
  // The key is the sequence number: three calls leave two segments, and the corrected first line
  // keeps its place ahead of the second.
  saver.add_transcript_segment(line(1, "Hello \"team\"", 0.0, 2.5, 0.87f));  // replaces line 1 in place
  EXPECT_EQ(read_file(*folder / "transcripts.json"), kTranscripts);
  // This form is compact, keeps its own key order and prints the confidence as 0.87, where the
  // file on disk shows the widened double.
  EXPECT_EQ(transcript_history_json(saver.get_transcript_segments()),
            R"([{"id":"seg_1","text":"Hello \"team\"","audio_start_time":0.0,"audio_end_time":2.5,"duration":2.5,"display_time":"00:01","confidence":0.87,"sequence_id":1},)"
            R"({"id":"seg_2","text":"Next: budget","audio_start_time":3.0,"audio_end_time":4.0,"duration":1.0,"display_time":"00:02","confidence":null,"sequence_id":2}])");

  // Another writer links the meeting and adds its own key; the saver's later writes keep both.
  ASSERT_TRUE(brisel_core::recording::metadata_file::update(*folder, [](nlohmann::ordered_json& v) -> std::expected<void, std::string> {
    // `meeting_id` already exists as null, so the ordered JSON keeps its position and changes just
    // the value; `summary_status` is new and is appended at the end.
    v["meeting_id"] = "m-42";
    v["summary_status"] = "done";
    return {};
  }));
  saver.set_device_info("Built-in Microphone", std::nullopt);
  saver.set_stopped_at_if_absent("2025-03-04T10:00:00+00:00");
  saver.set_stopped_at_if_absent("2099-01-01T00:00:00+00:00");  // the first stop time stays

  // Without audio saving the meeting still ends as completed; nothing is answered or announced.
  { auto end = std::move(tx); }  // the pipeline's end
  // The result has two layers: the outer one tells whether the stop failed, the inner one is empty
  // when there is no audio file to name.
  auto saved = saver.stop_and_save(f.app, 1834.2);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(*saved);
  EXPECT_EQ(read_file(*folder / "metadata.json"), with_identity(kCompletedMetadata, "\"status\": \"completed\""));
  EXPECT_TRUE(f.saved_events.empty());
  EXPECT_TRUE(saver.get_transcript_segments().size() == 2);  // kept in memory: nothing was saved
  // Must come before the listing below, which expects nothing in the folder but the two JSON
  // files.
  saver.take_live_marks().reset();  // as the stop hands the recording's mark on
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*folder)) names.push_back(e.path().filename().string());
  // Directory iteration has no guaranteed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"metadata.json", "transcripts.json"}));
}

TEST(RecordingSaverFiles, DurationFallsBackToTheLastLineThenNull) {
  for (const bool with_line : {true, false}) {
    SaverFixture f;
    RecordingSaver saver(f.runtime, f.options());
    saver.set_meeting_name("Standup");
    // Just the receiver is passed on; the sender dies with the temporary pair at the end of this
    // statement, so the channel has no sender left when the stop comes.
    saver.start_accumulation(false, shell::unbounded_channel<recording_state::AudioChunk>().second);
    if (with_line) saver.add_transcript_segment(line(7, "Done", 60.0, 61.5, 0.5f));
    ASSERT_TRUE(saver.stop_and_save(f.app, std::nullopt));
    auto metadata = brisel_core::recording::metadata_file::read(*saver.meeting_folder());
    ASSERT_TRUE(metadata);
    EXPECT_EQ((*metadata)["status"], "completed");
    // No stop time was set here, so the completion time comes from the stop itself and equals the
    // fixture's fixed start time.
    EXPECT_EQ((*metadata)["completed_at"], "2025-03-04T09:30:12.500+00:00");
    if (with_line) {
      // The fallback is the line's end time, 61.5, not its length of 1.5 s.
      EXPECT_EQ((*metadata)["duration_seconds"], 61.5);
    } else {
      EXPECT_TRUE((*metadata)["duration_seconds"].is_null());
    }
  }
}

TEST(RecordingSaverFiles, NamesGiveDistinctSanitisedFoldersAndNoNameWritesNothing) {
  SaverFixture f;
  RecordingSaver first(f.runtime, f.options());
  RecordingSaver second(f.runtime, f.options());
  RecordingSaver odd(f.runtime, f.options());
  ASSERT_TRUE(first.initialize_meeting_folder("Weekly sync", false));
  ASSERT_TRUE(second.initialize_meeting_folder("Weekly sync", false));  // same name, same minute
  // Outer spaces are trimmed, and the slash and the colon each become an underscore, giving
  // "a_b_c".
  ASSERT_TRUE(odd.initialize_meeting_folder("  a/b:c  ", true));
  EXPECT_EQ(first.meeting_folder()->filename(), "Weekly sync_2025-03-04_09-30");
  EXPECT_EQ(second.meeting_folder()->filename(), "Weekly sync_2025-03-04_09-30_2");
  EXPECT_EQ(odd.meeting_folder()->filename(), "a_b_c_2025-03-04_09-30");
  EXPECT_TRUE(fs::is_directory(*odd.meeting_folder() / ".checkpoints"));
  EXPECT_TRUE(odd.has_audio_saver());

  // A second fixture is needed because the first already has three folders on its disk, and the
  // check below wants none.
  SaverFixture g;
  RecordingSaver nameless(g.runtime, g.options());
  nameless.set_device_info("Mic", "Speakers");  // before any folder: nothing happens
  // Audio saving is asked for, yet without a meeting name no folder is made for it.
  nameless.start_accumulation(true, shell::unbounded_channel<recording_state::AudioChunk>().second);
  nameless.add_transcript_segment(line(1, "Only in memory", 0, 1, std::nullopt));
  EXPECT_EQ(nameless.get_transcript_segments().size(), 1u);
  EXPECT_TRUE(g.files_on_disk().empty());
}

TEST(RecordingSaverHold, NothingReachesTheDiskUntilRelease) {
  SaverFixture f;
  RecordingSaver saver(f.runtime, f.options());
  saver.set_meeting_name("Consent meeting");
  persistence_gate::HoldHandle hold(600.0);
  // The hold is set before accumulation starts, so no folder is created at the start.
  saver.set_hold(hold, [] {});
  auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  saver.start_accumulation(true, std::move(rx));
  // With a hold the device names are remembered although no folder exists yet; the metadata
  // written at the release must show them.
  saver.set_device_info("Mic", "Speakers");
  test::feed(tx, 3.0);
  saver.add_transcript_segment(line(1, "Are we recording?", 0.0, 1.0, 0.9f));
  // The fed audio is taken in asynchronously, so the test waits for it before checking the exact
  // amount and releasing.
  EXPECT_TRUE(test_support::eventually([&] { return hold.status().buffered_seconds >= 3.0; })) << "the held audio";
  EXPECT_DOUBLE_EQ(hold.status().buffered_seconds, 3.0);
  EXPECT_FALSE(saver.meeting_folder());
  EXPECT_TRUE(f.files_on_disk().empty());

  auto released = saver.release_hold();
  ASSERT_TRUE(released) << released.error();
  EXPECT_DOUBLE_EQ(*released, 3.0);
  const auto folder = saver.meeting_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->filename(), "Consent meeting_2025-03-04_09-30");  // named after the start
  auto metadata = brisel_core::recording::metadata_file::read(*folder);
  ASSERT_TRUE(metadata);
  EXPECT_EQ((*metadata)["devices"]["microphone"], "Mic");
  EXPECT_EQ((*metadata)["audio_file"], "audio.mp4");
  EXPECT_NE(read_file(*folder / "transcripts.json").find("Are we recording?"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(*folder / ".checkpoints"));
  EXPECT_EQ(hold.state(), persistence_gate::HoldState::Released);
  // Releasing again is a success with 0.0 seconds, not an error.
  EXPECT_DOUBLE_EQ(*saver.release_hold(), 0.0);  // a second release finds nothing held
}

TEST(RecordingSaverHold, RefusedOrOverflowingHoldsLeaveNothing) {
  test_support::LogCapture log;
  for (const bool overflow : {false, true}) {
    SaverFixture f;
    RecordingSaver saver(f.runtime, f.options());
    saver.set_meeting_name("Private");
    // Feeding 3.0 s against a cap of 1.0 s overflows the hold; with 600.0 it fits, and the
    // explicit discard plays the refusal instead.
    persistence_gate::HoldHandle hold(overflow ? 1.0 : 600.0);
    int notices = 0;
    saver.set_hold(hold, [&] { ++notices; });
    auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
    saver.start_accumulation(true, std::move(rx));
    test::feed(tx, 3.0);
    saver.add_transcript_segment(line(1, "Secret", 0.0, 1.0, std::nullopt));
    if (!overflow) saver.discard_hold();
    { auto end = std::move(tx); }
    auto saved = saver.stop_and_save(f.app, 3.0);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(*saved);
    EXPECT_TRUE(f.files_on_disk().empty());
    // Transcript lines are dropped from memory along with the audio, unlike a meeting recorded
    // without audio saving, which keeps them.
    EXPECT_TRUE(saver.get_transcript_segments().empty());
    // The callback reports the overflow, once, and stays silent when the hold is discarded on
    // request.
    EXPECT_EQ(notices, overflow ? 1 : 0);
    EXPECT_TRUE(f.saved_events.empty());
    EXPECT_FALSE(saver.release_hold().value() > 0.0);  // a late release brings nothing back
    EXPECT_TRUE(f.files_on_disk().empty());
  }
  // The capture spans both passes: one of them overflows, but both end without consent, hence 1
  // and 2.
  EXPECT_EQ(log.count("Held audio reached its memory cap - discarding it"), 1u);
  EXPECT_EQ(log.count("Recording ended without consent - nothing was saved"), 2u);
}

TEST(RecordingSaverHold, StopWhileStillHeldDiscardsTheHeldAudio) {
  SaverFixture f;
  RecordingSaver saver(f.runtime, f.options());
  saver.set_meeting_name("Undecided");
  persistence_gate::HoldHandle hold(600.0);
  // No callback is given; 1.2 s stays far below the cap of 600.0, so no overflow has to be
  // reported.
  saver.set_hold(hold, nullptr);
  auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
  saver.start_accumulation(true, std::move(rx));
  test::feed(tx, 1.2);
  { auto end = std::move(tx); }
  ASSERT_TRUE(saver.stop_and_save(f.app, 1.2));
  // Neither a release nor a discard was called: the stop itself moves the hold to `Discarded` and
  // empties its buffer.
  EXPECT_EQ(hold.state(), persistence_gate::HoldState::Discarded);
  EXPECT_DOUBLE_EQ(hold.status().buffered_seconds, 0.0);
  EXPECT_TRUE(f.files_on_disk().empty());
}

}  // namespace
}  // namespace app_lib::audio::recording_saver
