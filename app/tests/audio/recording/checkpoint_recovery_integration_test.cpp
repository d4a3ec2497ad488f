// The checkpoint commands through the dispatcher with the real FFmpeg: checkpoints joined in the
// order of their names whatever order the folder lists them in, a folder name with a quote, what
// a missing FFmpeg answers, what counts as audio already saved, and the folders the commands refuse (outside the allowed folders, or
// the recording in progress).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>

#include "audio/recording/checkpoint_recovery.h"
#include "audio/codec/encode_ffmpeg.h"
#include "audio/ffmpeg_tools.h"
#include "platform/instance_lock.h"
#include "recording/live_mark.h"
#include "recording_fixture.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/small_disk.h"

namespace app_lib::audio::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Half a second of a 440 Hz tone at `amplitude`, encoded as a checkpoint would be.
void write_checkpoint(const fs::path& file, float amplitude) {
  std::vector<float> samples(24'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = amplitude * std::sin(2.0f * float(M_PI) * 440.0f * float(i) / 48'000.0f);
  auto encoded = encode_ffmpeg::encode_single_audio(std::as_bytes(std::span(samples)), 48'000, 1, file);
  ASSERT_TRUE(encoded) << encoded.error();
}

class CheckpointRecovery : public RecordingFixture {
 public:
  // A meeting folder in the application data folder with checkpoints 002, 000 and 001, made in
  // that order, each louder than the one before it in number order.
  fs::path interrupted_meeting(const std::string& name) {
    const fs::path folder = h.data_dir() / "meetings" / name;
    fs::create_directories(folder / ".checkpoints");
    write_checkpoint(folder / ".checkpoints" / "audio_chunk_002.mp4", 0.6f);
    write_checkpoint(folder / ".checkpoints" / "audio_chunk_000.mp4", 0.1f);
    write_checkpoint(folder / ".checkpoints" / "audio_chunk_001.mp4", 0.3f);
    return folder;
  }
  json args(const fs::path& folder) { return json{{"meetingFolder", folder.string()}, {"sampleRate", 48000}}; }
};

TEST_F(CheckpointRecovery, CheckpointsAreJoinedInNameOrderAlsoUnderAFolderNameWithAQuote) {
  for (const std::string name : {"Standup_2026-12-17_09-00", "Bob's 'quoted' meeting"}) {
    SCOPED_TRACE(name);
    const fs::path folder = interrupted_meeting(name);
    EXPECT_EQ(h.call("has_audio_checkpoints", args(folder)).value(), true);
    EXPECT_EQ(h.call("has_saved_audio", args(folder)).value(), false);
    auto recovered = h.call("recover_audio_from_checkpoints", args(folder));
    ASSERT_TRUE(recovered) << recovered.error().dump();
    EXPECT_EQ(recovered->dump(), json::object({{"audio_file_path", (folder / "audio.mp4").string()},
                                               {"chunk_count", 3},
                                               {"estimated_duration_seconds", 90.0},
                                               {"message", "Successfully recovered 3 audio chunks"},
                                               {"status", "success"}})
                                     .dump());
    EXPECT_FALSE(fs::exists(folder / ".audio_concat_list.txt"));
    EXPECT_TRUE(fs::exists(folder / ".checkpoints" / "audio_chunk_000.mp4")) << "recovery keeps the checkpoints";

    // The middle of each half second: quiet, louder, loudest.
    const auto levels = window_levels(decode(folder / "audio.mp4"), 12'000);
    ASSERT_GE(levels.size(), 6u);
    EXPECT_NEAR(levels[1], 0.1 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(levels[3], 0.3 / std::sqrt(2.0), 0.04);
    EXPECT_NEAR(levels[5], 0.6 / std::sqrt(2.0), 0.06);

    ASSERT_TRUE(h.call("cleanup_checkpoints", args(folder)));
    EXPECT_FALSE(fs::exists(folder / ".checkpoints"));
    EXPECT_EQ(h.call("has_audio_checkpoints", args(folder)).value(), false);
    // What a page's recovery keeps the folder for once the checkpoints are gone.
    EXPECT_EQ(h.call("has_saved_audio", args(folder)).value(), true);
    EXPECT_EQ(h.call("recover_audio_from_checkpoints", args(folder)).value()["message"], "No audio checkpoints found");
    EXPECT_TRUE(h.call("cleanup_checkpoints", args(folder)));
  }
}

TEST_F(CheckpointRecovery, SavedAudioIsANonEmptyFileNotALinkOrAnEmptyFile) {
  const fs::path folder = h.data_dir() / "meetings" / "saved";
  fs::create_directories(folder);
  const fs::path elsewhere = h.data_dir() / "elsewhere.mp4";
  std::ofstream(elsewhere) << "not empty";
  fs::create_symlink(elsewhere, folder / "audio.mp4");
  EXPECT_EQ(h.call("has_saved_audio", args(folder)).value(), false);
  fs::remove(folder / "audio.mp4");
  std::ofstream(folder / "audio.mp4").close();
  EXPECT_EQ(h.call("has_saved_audio", args(folder)).value(), false);
  std::ofstream(folder / "audio.mp4") << "audio";
  EXPECT_EQ(h.call("has_saved_audio", args(folder)).value(), true);
}

TEST_F(CheckpointRecovery, WithoutFfmpegTheRecoveryFailsAndLeavesNoListBehind) {
  incremental_saver::RecoverySeams seams;
  seams.ffmpeg.locate = [] { return std::optional<fs::path>(); };
  ASSERT_TRUE(h.app().state().manage(std::make_shared<incremental_saver::RecoverySeams>(seams)));
  const fs::path folder = interrupted_meeting("No tools");
  auto recovered = h.call("recover_audio_from_checkpoints", args(folder));
  ASSERT_TRUE(recovered) << recovered.error().dump();
  EXPECT_EQ(*recovered, (json{{"status", "failed"},
                              {"chunk_count", 3},
                              {"estimated_duration_seconds", 90.0},
                              {"audio_file_path", nullptr},
                              {"message", "Failed to merge audio checkpoints: FFmpeg not found. Please install FFmpeg to finalize recordings."}}));
  EXPECT_FALSE(fs::exists(folder / ".audio_concat_list.txt"));
  EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
  EXPECT_EQ(h.call("recover_audio_from_checkpoints", {{"meetingFolder", folder.string()}}).has_value(), false) << "sampleRate is required";
}

TEST_F(CheckpointRecovery, FoldersOutsideTheAllowedOnesAndTheLiveRecordingsAreRefused) {
  // A ".checkpoints" that is a file is not a folder of checkpoints.
  const fs::path odd = h.data_dir() / "meetings" / "odd";
  fs::create_directories(odd);
  std::ofstream(odd / ".checkpoints") << "x";
  EXPECT_TRUE(h.call("has_audio_checkpoints", args(odd)).error().get<std::string>().starts_with("Failed to read checkpoints directory: "));
  EXPECT_TRUE(h.call("cleanup_checkpoints", args(odd)).error().get<std::string>().starts_with("Failed to remove checkpoints directory: "));
  EXPECT_TRUE(fs::exists(odd / ".checkpoints"));

  // Outside the allowed folders, directly, through "..", or through a link.
  const fs::path outside = h.root() / "elsewhere";
  fs::create_directories(outside / ".checkpoints");
  fs::create_symlink(outside, h.data_dir() / "link");
  for (const fs::path& path : {outside, h.data_dir() / ".." / "elsewhere", h.data_dir() / "link"}) {
    SCOPED_TRACE(path.string());
    for (const char* command : {"has_audio_checkpoints", "recover_audio_from_checkpoints", "cleanup_checkpoints", "has_saved_audio"}) {
      auto refused = h.call(command, args(path));
      ASSERT_FALSE(refused) << command;
      EXPECT_TRUE(refused.error().get<std::string>().starts_with("Refused meeting folder: ")) << refused.error().dump();
    }
  }
  EXPECT_TRUE(fs::exists(outside / ".checkpoints"));

  // The folder of the recording in progress.
  set_auto_save(true);
  use_stop_seams();
  start();
  const fs::path live = h.call("get_meeting_folder_path").value().get<std::string>();
  ASSERT_TRUE(fs::exists(live / ".checkpoints"));
  auto refused = h.call("cleanup_checkpoints", args(live));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refused meeting folder: it belongs to the recording in progress");
  EXPECT_TRUE(fs::exists(live / ".checkpoints"));
}

// Started without the data folder's lock, the copy leaves alone a folder whose checkpoints changed
// in the last 10 minutes (another copy's recording, perhaps); one still for longer is recovered.
TEST_F(CheckpointRecovery, WithoutTheLockAFolderWhoseCheckpointsChangedLatelyIsLeftAlone) {
  const fs::path quiet = interrupted_meeting("quiet");
  const fs::path lately = interrupted_meeting("lately");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(11);
  for (const auto& folder : {quiet, lately}) {
    fs::last_write_time(folder / ".checkpoints", long_ago);
    for (const auto& piece : fs::directory_iterator(folder / ".checkpoints")) fs::last_write_time(piece.path(), long_ago);
  }
  // One piece of the second is written now, as a recording writes its newest checkpoint.
  fs::last_write_time(lately / ".checkpoints" / "audio_chunk_002.mp4", fs::file_time_type::clock::now() - std::chrono::minutes(9));
  platform::instance_lock::WithoutLockScope without_lock;

  for (const char* command : {"has_audio_checkpoints", "recover_audio_from_checkpoints", "cleanup_checkpoints", "has_saved_audio"}) {
    auto refused = h.call(command, args(lately));
    ASSERT_FALSE(refused) << command;
    EXPECT_EQ(refused.error(), incremental_saver::kOtherCopyMayRecord) << command;
  }
  EXPECT_FALSE(fs::exists(lately / "audio.mp4"));
  EXPECT_EQ(fs::last_write_time(lately / ".checkpoints"), long_ago);

  EXPECT_EQ(h.call("has_audio_checkpoints", args(quiet)).value(), true);
  EXPECT_EQ(h.call("recover_audio_from_checkpoints", args(quiet)).value()["status"], "success");
}

// A recording under way in another copy marks its folder; every copy, with the lock or without,
// leaves a folder so marked alone, however long its pieces have not changed (a recording paused
// for lunch writes none). A mark its recording left behind (its lock gone with its process, or,
// where locks do not work, not renewed for minutes) does not keep the folder from the recovery,
// nor does a mark of this process's own (a stopped recording's, until its page has saved it).
TEST_F(CheckpointRecovery, AFolderMarkedAsRecordingIsLeftAloneWhateverTheAgeOfItsPieces) {
  namespace live_mark = brisel_core::recording::live_mark;
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(30);
  auto still = [&](const fs::path& folder) {
    fs::last_write_time(folder / ".checkpoints", long_ago);
    for (const auto& piece : fs::directory_iterator(folder / ".checkpoints")) fs::last_write_time(piece.path(), long_ago);
    return folder;
  };
  auto mark_file = [](const fs::path& folder, const char* text, std::chrono::minutes renewed_ago) {
    std::ofstream(folder / live_mark::kMarkFile) << text;
    fs::last_write_time(folder / live_mark::kMarkFile, fs::file_time_type::clock::now() - renewed_ago);
  };
  // Another process's recording, with its lock (a child that holds the mark until told to go).
  const fs::path held = still(interrupted_meeting("held"));
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(go[1]);
    { live_mark::Marks marks; (void)marks.add(held); char c; (void)!::write(STDOUT_FILENO, "", 0); (void)!::read(go[0], &c, 1); }
    ::_exit(0);
  }
  ::close(go[0]);
  ASSERT_TRUE(test_support::eventually([&] { return live_mark::look(held) == live_mark::Seen::Live; }));
  const fs::path renewed = still(interrupted_meeting("renewed lately, no lock"));
  mark_file(renewed, "pid 1\nlocked 0\n", std::chrono::minutes(1));
  const fs::path lock_gone = still(interrupted_meeting("its lock gone"));
  mark_file(lock_gone, "pid 1\nlocked 1\n", std::chrono::minutes(1));
  const fs::path not_renewed = still(interrupted_meeting("not renewed"));
  mark_file(not_renewed, "pid 1\nlocked 0\n", std::chrono::minutes(4));
  const fs::path ours = still(interrupted_meeting("this process's own"));
  live_mark::Marks our_marks;
  ASSERT_TRUE(our_marks.add(ours));

  for (const bool with_lock : {true, false}) {
    SCOPED_TRACE(with_lock ? "a copy holding the lock" : "a copy started anyway");
    std::optional<platform::instance_lock::WithoutLockScope> without_lock;
    if (!with_lock) without_lock.emplace();
    for (const auto& folder : {held, renewed}) {
      for (const char* command : {"has_audio_checkpoints", "recover_audio_from_checkpoints", "cleanup_checkpoints", "has_saved_audio"}) {
        auto refused = h.call(command, args(folder));
        ASSERT_FALSE(refused) << command << " " << folder;
        EXPECT_EQ(refused.error(), incremental_saver::kOtherCopyRecords) << command;
      }
      EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
    }
  }
  for (const auto& folder : {lock_gone, not_renewed, ours}) {
    EXPECT_EQ(h.call("has_audio_checkpoints", args(folder)).value(), true) << folder;
    EXPECT_EQ(h.call("recover_audio_from_checkpoints", args(folder)).value()["status"], "success") << folder;
  }

  // A saved meeting whose folder another copy records into: its audio state says why it is not
  // finished now, and nothing finishes it.
  ASSERT_TRUE(h.open_database());
  set_auto_save(true);  // the recordings folder is the preferences' own
  const fs::path saved_folder = recordings() / "Saved, marked";
  fs::create_directories(saved_folder / ".checkpoints");
  write_checkpoint(saved_folder / ".checkpoints" / "audio_chunk_000.mp4", 0.2f);
  mark_file(saved_folder, "pid 1\nlocked 0\n", std::chrono::minutes(0));
  const json line = {{"id", "p"}, {"text", "words"}, {"timestamp", "00:00"}, {"audio_start_time", 0.1}, {"audio_end_time", 0.5}};
  auto saved = h.call("api_save_transcript", {{"meetingTitle", "Marked"}, {"transcripts", json::array({line})}, {"folderPath", saved_folder.string()}});
  ASSERT_TRUE(saved) << saved.error().dump();
  const std::string id = (*saved)["meeting_id"];
  platform::instance_lock::WithoutLockScope without_lock;
  const json state = h.call("meeting_audio_state", {{"meetingId", id}}).value();
  EXPECT_EQ(state["unfinished"], true);
  EXPECT_EQ(state["reason"], incremental_saver::kOtherCopyFinishes);
  EXPECT_EQ(h.call("finish_meeting_audio", {{"meetingId", id}}).error(), incremental_saver::kOtherCopyFinishes);
  EXPECT_EQ(h.call("finish_saved_meetings_audio", json::object()).value(), json::array()) << "not at the start of a copy without the lock";
  EXPECT_TRUE(fs::exists(saved_folder / ".checkpoints" / "audio_chunk_000.mp4"));
  ::close(go[1]);
  int status = 0;
  ::waitpid(other, &status, 0);
}

// A save that fails or hangs: "recording-stopped" still comes, says why the files are not
// complete, and the audio stays in the checkpoints for the recovery.
TEST_F(CheckpointRecovery, AStopWhoseSaveFailsOrHangsSaysSoAndLeavesTheAudioRecoverable) {
  struct Case {
    std::string name;
    std::string script;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"fails", "#!/bin/sh\necho broken >&2\nexit 1\n", "Failed to finalize audio: "},
      {"hangs", "#!/bin/sh\nexec sleep 60\n", "The recording could not be saved in time"},
  };
  stop.limits.save = std::chrono::seconds(300);
  use_stop_seams();
  set_auto_save(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ffmpeg_program = h.root() / ("ffmpeg-" + c.name);
    std::ofstream(*ffmpeg_program) << c.script;
    fs::permissions(*ffmpeg_program, fs::perms::owner_all);
    start();
    std::this_thread::sleep_for(300ms);  // a little of the feeder's tone, for the save to have audio
    const std::size_t before = payloads("recording-stopped").size();
    // The hanging save's wait is run out as soon as it begins; the failing one ends by itself.
    const bool hangs = c.name == "hangs";
    ASSERT_TRUE(stopping([&] { return h.call("stop_recording", {{"args", {{"save_path", ""}}}}); },
                         [&](auto left) { return hangs && left == stop.limits.save; }));
    stop_feeding();
    const auto infos = payloads("recording-stopped");
    ASSERT_EQ(infos.size(), before + 1);
    const json& info = infos.back();
    ASSERT_TRUE(info["save_error"].is_string()) << info.dump();
    EXPECT_TRUE(info["save_error"].get<std::string>().starts_with(c.error_start)) << info.dump();
    EXPECT_TRUE(info["ended_at"].is_null());
    const fs::path folder = info["folder_path"].get<std::string>();
    EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
    // Once the abandoned save has let go of its FFmpeg, the real one recovers the audio.
    // (Until then the folder counts as the live recording's and is refused.)
    ASSERT_TRUE(test_support::eventually(
        [&] {
          auto found = h.call("has_audio_checkpoints", args(folder));
          return found && *found == true;
        },
        10s, 20ms))
        << "the folder's checkpoints were never offered for recovery";
    auto recovered = h.call("recover_audio_from_checkpoints", args(folder));
    ASSERT_TRUE(recovered) << recovered.error().dump();
    EXPECT_EQ((*recovered)["status"], "success") << recovered->dump();
  }
}

// A piece of a recording that cannot be read (a checkpoint a full disk cut short, put in place
// by an older build with its WAV copy removed): the recovery joins the rest in order with the
// piece's time kept as silence, says so, and the clean-up keeps that piece.
TEST_F(CheckpointRecovery, AnUnreadablePieceIsLeftOutAsSilenceAndKept) {
  const fs::path folder = h.data_dir() / "meetings" / "cut short";
  fs::create_directories(folder / ".checkpoints");
  write_checkpoint(folder / ".checkpoints" / "audio_chunk_000.mp4", 0.1f);
  std::ofstream(folder / ".checkpoints" / "audio_chunk_001.mp4") << std::string(4096, '\0');
  write_checkpoint(folder / ".checkpoints" / "audio_chunk_002.mp4", 0.6f);
  auto recovered = h.call("recover_audio_from_checkpoints", args(folder));
  ASSERT_TRUE(recovered) << recovered.error().dump();
  EXPECT_EQ((*recovered)["status"], "success");
  EXPECT_EQ((*recovered)["message"], "Recovered 2 of 3 audio chunks; 1 could not be read and is kept, with silence in its place");
  // Half a second, the unreadable segment's 30 s of silence, then the loud half second in its place.
  const auto decoded = decode(folder / "audio.mp4");
  const double seconds = double(decoded.size()) / 48'000;
  EXPECT_NEAR(seconds, 30.0 + 1.0, 0.1);
  const auto levels = window_levels(decoded, 12'000);
  EXPECT_NEAR(levels[1], 0.1 / std::sqrt(2.0), 0.02);
  EXPECT_LT(levels[40], 0.001) << "silence where the piece was";
  const double loudest_last = *std::max_element(levels.end() - 4, levels.end());
  EXPECT_NEAR(loudest_last, 0.6 / std::sqrt(2.0), 0.06) << "the loud piece after the silence";

  auto cleaned = h.call("cleanup_checkpoints", args(folder));
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), "Kept 1 checkpoint file(s) that the meeting's audio file does not hold");
  EXPECT_TRUE(fs::exists(folder / ".checkpoints" / "audio_chunk_001.mp4"));
  EXPECT_FALSE(fs::exists(folder / ".checkpoints" / "audio_chunk_000.mp4"));
  EXPECT_FALSE(fs::exists(folder / ".checkpoints" / "audio_chunk_002.mp4"));

  // Without a note of a checked join (or once "audio.mp4" is another file) nothing is removed.
  write_checkpoint(folder / ".checkpoints" / "audio_chunk_003.mp4", 0.3f);
  brisel_core::test_support::append_file(folder / "audio.mp4", "changed");
  EXPECT_FALSE(h.call("cleanup_checkpoints", args(folder)));
  EXPECT_TRUE(fs::exists(folder / ".checkpoints" / "audio_chunk_003.mp4"));
}

// The disk fills during a recording and is still full at its stop: the stop says why its audio is
// not finished, the saved meeting says its audio is unfinished because the disk is full, nothing
// is finished while there is no room, and once there is, the start-up's finishing makes the audio
// and removes the checkpoints it holds.
TEST_F(CheckpointRecovery, AStopOnAFullDiskLeavesTheAudioToBeFinishedOnceThereIsRoom) {
  auto disk = brisel_core::test_support::SmallDisk::make(recordings(), 16u << 20);
  if (!disk) GTEST_SKIP() << "a full disk is a tmpfs mount of the test's own, which needs root";
  ASSERT_TRUE(h.open_database());
  use_stop_seams();
  set_auto_save(true);
  start();
  ASSERT_TRUE(test_support::eventually([&] {
    auto folder = h.call("get_meeting_folder_path");
    if (!folder || !folder->is_string()) return false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(folder->get<std::string>()) / ".checkpoints", ec)) {
      if (e.path().extension() == ".wav" && fs::file_size(e.path(), ec) > 96'000) return true;
    }
    return false;
  }));
  disk->fill();
  std::this_thread::sleep_for(300ms);  // the recording goes on into a full disk
  ASSERT_TRUE(stopping([&] { return h.call("stop_recording", {{"args", {{"save_path", ""}}}}); }, [](auto) { return false; }));
  stop_feeding();
  const json info = payloads("recording-stopped").back();
  ASSERT_TRUE(info["save_error"].is_string()) << info.dump();
  EXPECT_NE(info["save_error"].get<std::string>().find("No space left on device"), std::string::npos) << info.dump();
  const fs::path folder = info["folder_path"].get<std::string>();
  EXPECT_FALSE(fs::exists(folder / "audio.mp4"));

  const json line = {{"id", "p"}, {"text", "words"}, {"timestamp", "00:00"}, {"audio_start_time", 0.1}, {"audio_end_time", 0.5}};
  auto saved = h.call("api_save_transcript", {{"meetingTitle", "Weekly Sync"},
                                               {"transcripts", json::array({line})},
                                               {"folderPath", folder.string()},
                                               {"recordingId", info["recording_id"]}});
  ASSERT_TRUE(saved) << saved.error().dump();
  const std::string id = (*saved)["meeting_id"];
  EXPECT_EQ(h.call("meeting_audio_state", {{"meetingId", id}}).value(), (json{{"unfinished", true}, {"reason", "The disk is full"}, {"cause", nullptr}, {"secondsLost", 0.0}, {"secondsWaiting", 0.0}}));
  EXPECT_EQ(h.call("finish_meeting_audio", {{"meetingId", id}}).error(), "The disk is full");
  auto tried = h.call("finish_saved_meetings_audio", json::object());
  ASSERT_TRUE(tried) << tried.error().dump();
  EXPECT_EQ(*tried, (json::array({{{"meeting_id", id}, {"status", "failed"}, {"message", "The disk is full"}}})));
  EXPECT_TRUE(h.call("has_audio_checkpoints", args(folder)).value());

  disk->free();
  EXPECT_EQ(h.call("meeting_audio_state", {{"meetingId", id}}).value(), (json{{"unfinished", true}, {"reason", nullptr}, {"cause", nullptr}, {"secondsLost", 0.0}, {"secondsWaiting", 0.0}}));
  tried = h.call("finish_saved_meetings_audio", json::object());
  ASSERT_TRUE(tried) << tried.error().dump();
  ASSERT_EQ(tried->size(), 1u);
  EXPECT_EQ((*tried)[0]["status"], "success") << tried->dump();
  EXPECT_GT(decode(folder / "audio.mp4").size(), 48'000u);
  EXPECT_FALSE(fs::exists(folder / ".checkpoints"));
  EXPECT_EQ(h.call("meeting_audio_state", {{"meetingId", id}}).value(), (json{{"unfinished", false}, {"reason", nullptr}, {"cause", nullptr}, {"secondsLost", 0.0}, {"secondsWaiting", 0.0}}));
  EXPECT_EQ(h.call("finish_saved_meetings_audio", json::object()).value(), json::array());
}

}  // namespace
}  // namespace app_lib::audio::test
