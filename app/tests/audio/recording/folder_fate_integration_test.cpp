// What becomes of a recording when its folder or its disk misbehaves, through the real saver and
// FFmpeg: the folder renamed, removed, made unwritable or its disk gone mid-recording, and a disk
// with no room (bytes or files) at Done. The recording must follow a moved folder whole, go on in a
// new folder when the old one is lost, join every piece that still exists at Done, and never drop
// audio it holds while the program runs.
#include <gtest/gtest.h>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "audio/codec/audio_check.h"
#include "audio/ffmpeg_tools.h"
#include "audio/recording/checkpoint_join.h"
#include "audio/recording/held_audio.h"
#include "audio/recording/incremental_saver.h"
#include "audio/recording/recording_places.h"
#include "audio/recording/recording_saver.h"
#include "recording/meeting_places.h"
#include "recording/metadata_file.h"
#include "recording_session/recording_health.h"
#include "saver_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/small_disk.h"

namespace app_lib::audio {
namespace {

namespace fs = std::filesystem;
using recording_places::FolderChange;
using recording_saver::RecordingSaver;
using test::SaverFixture;

constexpr std::uint64_t kSecond = 48000;

// A folder no file can be made in, even by root (an immutable folder: what a folder made read-only
// or taken away from the user is to the writer).
bool set_immutable(const fs::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// A recording through the real saver with one-second checkpoints, its folder changes seen.
struct Recording {
  SaverFixture f;
  std::shared_ptr<held_audio::Keeper> keeper = std::make_shared<held_audio::Keeper>(std::chrono::milliseconds(200));
  std::unique_ptr<RecordingSaver> saver;
  std::optional<recording_state::AudioReceiver> rx_;
  recording_state::AudioSender tx;
  std::uint64_t sent = 0;
  std::mutex mutex;
  std::vector<FolderChange> changes;

  explicit Recording(std::optional<fs::path> recordings = std::nullopt, std::optional<fs::path> data = std::nullopt) : tx(make()) {
    auto options = f.options();
    options.checkpoints.samples_per_checkpoint = kSecond;
    options.checkpoints.keeper = keeper;
    options.checkpoints.stop_stall = std::chrono::seconds(3);
    if (recordings) options.recordings_folder = [dir = *recordings] { return dir; };
    saver = std::make_unique<RecordingSaver>(f.runtime, options);
    saver->set_meeting_name("Budget");
    saver->set_data_dir(data.value_or(f.root.path() / "data"));
    saver->set_on_folder_change([this](const FolderChange& change) {
      std::lock_guard lock(mutex);
      changes.push_back(change);
    });
    EXPECT_TRUE(saver->start_accumulation(true, std::move(*rx_)));
  }

  recording_state::AudioSender make() {
    auto [sender, receiver] = shell::unbounded_channel<recording_state::AudioChunk>();
    rx_.emplace(std::move(receiver));
    return std::move(sender);
  }

  void feed(double seconds) { sent = test::feed(tx, seconds, sent); }
  // Feeds on until the saver has told of a change (it looks at most once a second).
  std::optional<FolderChange> feed_until_told() {
    std::optional<FolderChange> told;
    test_support::eventually([&] {
      feed(0.1);
      std::lock_guard lock(mutex);
      if (!changes.empty()) told = changes.back();
      return told.has_value();
    });
    return told;
  }
  recording_saver::SaveOutcome stop() {
    { auto end = std::move(tx); }
    return saver->stop_and_save(f.app, double(sent) / kSecond);
  }
};

std::vector<fs::path> piece_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  return files;
}

bool has_checkpoint(const fs::path& folder, int n) {
  std::error_code ec;
  return fs::exists(incremental_saver::checkpoint_path(folder / ".checkpoints", n), ec);
}

// The folder taken away from the recording in each way a user or the machine does it. After the
// change the recording goes on for three seconds more, then Done: the meeting's audio is joined
// from everything that still exists, the saver names where the meeting now is, and the loss, if
// any, is counted and noted in the meeting's metadata.
TEST(FolderFate, TheRecordingFollowsItsFolderOrGoesOnInANewOneAndJoinsWhatExists) {
  struct Case {
    const char* name;
    bool needs_root;
    // Changes the folder of the running recording (its disk is `disk` where the case has one);
    // false when this machine cannot.
    std::function<bool(const fs::path& folder, brisel_core::test_support::SmallDisk* disk)> change;
    std::optional<std::string> told;  // the cause the recording tells of, none when nothing changes
    std::function<fs::path(const fs::path& folder, const fs::path& data)> where;  // where the meeting is at the end
    bool loses_the_start;  // the pieces before the change are gone
  };
  const auto renamed = [](const fs::path& folder) { return fs::path(folder.string() + "-renamed"); };
  const auto in_data = [](const fs::path& folder, const fs::path& data) { return brisel_core::recording::meeting_places::held_audio_dir(data, folder); };
  const std::vector<Case> cases = {
      {"renamed", false, [&](const fs::path& folder, auto*) { fs::rename(folder, renamed(folder)); return true; }, "moved",
       [&](const fs::path& folder, const fs::path&) { return renamed(folder); }, false},
      {"removed", false, [](const fs::path& folder, auto*) { return fs::remove_all(folder) > 0; }, "removed",
       [](const fs::path& folder, const fs::path&) { return folder; }, true},
      {"unwritable", true,
       [](const fs::path& folder, auto*) { return set_immutable(folder / ".checkpoints", true) && set_immutable(folder, true); }, "unwritable",
       [](const fs::path& folder, const fs::path&) { return fs::path(folder.string() + "_2"); }, false},
      {"read-only bind mount", true,
       [](const fs::path& folder, auto*) {
         return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
       },
       std::nullopt, [](const fs::path& folder, const fs::path&) { return folder; }, false},
      {"disk removed", true, [](const fs::path&, brisel_core::test_support::SmallDisk* disk) { return ::umount2(disk->path().c_str(), MNT_DETACH) == 0; },
       "disk_removed", in_data, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brisel_core::test_support::ScratchDir scratch;
    std::unique_ptr<brisel_core::test_support::SmallDisk> disk;
    if (c.needs_root) {
      disk = brisel_core::test_support::SmallDisk::make(scratch.path() / "disk", 64u << 20);
      if (!disk) {
        std::cout << "[ SKIPPED  ] " << c.name << ": needs root (a mount of the test's own)\n";
        continue;
      }
    }
    const fs::path recordings = disk ? disk->path() / "recordings" : scratch.path() / "recordings";
    const fs::path data = scratch.path() / "data";
    Recording r(recordings, data);
    r.feed(2.5);
    const fs::path folder = *r.saver->meeting_folder();
    ASSERT_TRUE(test_support::eventually([&] { return has_checkpoint(folder, 1); })) << "the first checkpoints";
    ASSERT_TRUE(c.change(folder, disk.get()));
    struct Undo {
      fs::path folder;
      ~Undo() {
        set_immutable(folder, false);
        set_immutable(folder / ".checkpoints", false);
        ::umount2(folder.c_str(), MNT_DETACH);
      }
    } undo{folder};

    if (c.told) {
      const auto told = r.feed_until_told();
      ASSERT_TRUE(told) << "nothing told of the folder's change";
      EXPECT_EQ(recording_places::cause_name(told->cause), *c.told);
      EXPECT_EQ(told->to, c.where(folder, data));
    }
    r.feed(3.0);
    auto saved = r.stop();
    ASSERT_TRUE(saved) << saved.error();
    const fs::path at = c.where(folder, data);
    EXPECT_EQ(*r.saver->meeting_folder(), at);
    ASSERT_TRUE(saved->has_value());
    EXPECT_EQ(fs::path(**saved), at / "audio.mp4");
    EXPECT_EQ((*brisel_core::recording::metadata_file::read(at))["status"], "completed");
    if (at != folder && !c.told) ADD_FAILURE() << "the meeting left its folder untold";
    if (c.told == "moved") EXPECT_FALSE(fs::exists(folder)) << "the old path was made again";

    // Every second of the recording is in the file, at its time: what was lost is silence in its
    // place, and counted.
    const auto decoded = test::decode(at / "audio.mp4");
    // (Silence stands for a lost piece by the usual length of one, which the first misses by its
    // encoder's priming.)
    EXPECT_NEAR(double(decoded.size()) / kSecond, double(r.sent) / kSecond, c.loses_the_start ? 0.1 : 0.05);
    const auto loss = r.saver->audio_loss();
    ASSERT_TRUE(loss);
    const auto heard = test::window_levels(decoded, kSecond / 10);
    const auto fed = test::window_levels(test::mix_chunk(r.sent, 0).data, kSecond / 10);
    const std::size_t last = std::min(heard.size(), fed.size()) - 1;
    EXPECT_NEAR(heard[last - 1], fed[last - 1], 0.02) << "the end of the recording";
    if (c.loses_the_start) {
      EXPECT_GE(loss->seconds_lost, 1.0);
      EXPECT_LT(heard[5], 0.01) << "what went with the folder is silence";
      const auto problem = (*brisel_core::recording::metadata_file::read(at))["audio_problem"];
      EXPECT_EQ(problem["cause"], "removed") << problem.dump();
      EXPECT_EQ(problem["seconds_lost"].get<double>(), loss->seconds_lost);
    } else {
      EXPECT_EQ(loss->seconds_lost, 0.0);
      for (std::size_t w = 1; w < last; ++w) {
        if (w % 10 == 0 || (w + 1) % 10 == 0) continue;  // a second's change of loudness falls here
        EXPECT_NEAR(heard[w], fed[w], 0.02) << "at " << double(w) / 10 << " s";
      }
    }
  }
}

// A disk with no room at Done: the audio the saver holds is never dropped. Where the data folder
// has room it waits there; where it has none either, in memory, until the disk is freed while the
// program runs. Then the meeting's audio is finished from every piece, within a second of the
// recording's length, and nothing of its held audio is left behind.
TEST(FolderFate, AudioHeldAtAFullDoneIsKeptUntilItIsJoined) {
  struct Case {
    const char* name;
    bool data_on_the_same_disk;
    bool files;  // no files left rather than no bytes
  };
  for (const Case c : {Case{"bytes full, data folder elsewhere", false, false}, Case{"bytes full, data folder full too", true, false},
                       Case{"no files left, bytes free", false, true}}) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    brisel_core::test_support::ScratchDir scratch;
    auto disk = brisel_core::test_support::SmallDisk::make(scratch.path() / "disk", 64u << 20, c.files ? 400 : 0);
    if (!disk) GTEST_SKIP() << "a full disk is a tmpfs mount of the test's own, which needs root";
    const fs::path data = c.data_on_the_same_disk ? disk->path() / "data" : scratch.path() / "data";
    Recording r(disk->path() / "recordings", data);
    r.feed(2.5);
    const fs::path folder = *r.saver->meeting_folder();
    ASSERT_TRUE(test_support::eventually([&] { return has_checkpoint(folder, 1); }));
    // Full through the stop: what the recording frees on the way (a removed piece) is taken at once.
    std::atomic<bool> keep_full = true;
    const auto fill = [&] { c.files ? disk->fill_files() : disk->fill(); };
    fill();
    // The storage status reads a disk that can take no more files as full.
    EXPECT_EQ(recording_health::free_bytes_at(folder), 0u);
    if (c.files) EXPECT_EQ(recording_health::free_files_at(folder), 0u);
    std::thread filler([&] {
      while (keep_full) {
        fill();
        std::this_thread::yield();
      }
    });
    r.feed(3.0);
    auto saved = r.stop();
    keep_full = false;
    filler.join();
    ASSERT_FALSE(saved) << "the audio cannot be finished on a full disk";
    const auto loss = r.saver->audio_loss();
    ASSERT_TRUE(loss);
    // What the folder had no room for: in the data folder when that has room, else in memory. (The
    // recording frees a little on its way, which a last piece may take before the filler does.)
    const fs::path held = brisel_core::recording::meeting_places::held_audio_dir(data, folder);
    EXPECT_NEAR(r.keeper->seconds_waiting(), loss->seconds_in_memory, 0.01);
    if (loss->seconds_in_memory > 0) EXPECT_TRUE(c.data_on_the_same_disk) << "the data folder had room";
    if (!c.data_on_the_same_disk) EXPECT_EQ(!piece_files(held).empty(), loss->seconds_held > 0);

    disk->free();
    // While the program runs, held audio reaches the disk once there is room.
    ASSERT_TRUE(test_support::eventually([&] { return r.keeper->seconds_waiting() == 0; }));
    EXPECT_TRUE(incremental_saver::audio_needs_finishing(folder, held));
    auto finished = incremental_saver::recover_audio_from_checkpoints(folder, encode_ffmpeg::FfmpegRun::with_program("/usr/bin/ffmpeg"), held);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->status, "success") << finished->message;
    const auto decoded = test::decode(folder / "audio.mp4");
    EXPECT_NEAR(double(decoded.size()) / kSecond, double(r.sent) / kSecond, 1.0);
    auto kept = incremental_saver::remove_merged_checkpoints(folder, held);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, 0u);
    EXPECT_FALSE(fs::exists(held));
    if (::testing::Test::HasFailure()) {
      for (const auto& line : log.lines()) std::cout << line << "\n";
    }
  }
}

// A checkpoint whose file in the meeting's folder was cut short (the disk filled while it grew)
// and whose whole copy, written from memory, waits in the held-audio folder: the finish joins the
// whole copy, wherever the short one lies in the order of the files.
TEST(FolderFate, AHeldCopyStandsForTheFolderCopyAFullDiskCutShort) {
  brisel_core::test_support::ScratchDir scratch;
  const fs::path folder = scratch.path() / "meeting";
  const fs::path held = scratch.path() / "held";
  fs::create_directories(folder / ".checkpoints");
  fs::create_directories(held);
  const auto piece = [](std::uint64_t first, std::uint64_t samples) { return std::vector<std::vector<float>>{test::mix_chunk(samples, first).data}; };
  ASSERT_TRUE(incremental_saver::write_checkpoint_wav(folder / ".checkpoints", 0, piece(0, kSecond), 48000));
  ASSERT_TRUE(incremental_saver::write_checkpoint_wav(folder / ".checkpoints", 1, piece(kSecond, kSecond / 4), 48000));
  ASSERT_TRUE(incremental_saver::write_checkpoint_wav(held, 1, piece(kSecond, kSecond), 48000));
  ASSERT_TRUE(incremental_saver::write_checkpoint_wav(folder / ".checkpoints", 2, piece(2 * kSecond, kSecond), 48000));
  auto finished = incremental_saver::recover_audio_from_checkpoints(folder, encode_ffmpeg::FfmpegRun::with_program("/usr/bin/ffmpeg"), held);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->status, "success") << finished->message;
  const auto decoded = test::decode(folder / "audio.mp4");
  EXPECT_NEAR(double(decoded.size()) / kSecond, 3.0, 0.05);
  const auto heard = test::window_levels(decoded, kSecond / 10);
  const auto fed = test::window_levels(test::mix_chunk(3 * kSecond, 0).data, kSecond / 10);
  for (std::size_t w = 1; w + 1 < std::min(heard.size(), fed.size()); ++w) {
    if (w % 10 == 0 || (w + 1) % 10 == 0) continue;
    EXPECT_NEAR(heard[w], fed[w], 0.02) << "at " << double(w) / 10 << " s";
  }
  auto kept = incremental_saver::remove_merged_checkpoints(folder, held);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, 0u) << "both copies are held by the joined audio";
  EXPECT_FALSE(fs::exists(held));
}

// A full disk freed again while FFmpeg lags far behind (a loaded machine): the segments whose files
// the full disk refused, which only memory holds, reach the disk at the first chunk after it has
// room, without waiting for FFmpeg to finish a later segment; a program killed then loses none of
// them.
TEST(FolderFate, SegmentsOnlyMemoryHoldsReachTheDiskOnceItHasRoom) {
  brisel_core::test_support::ScratchDir scratch;
  auto disk = brisel_core::test_support::SmallDisk::make(scratch.path() / "disk", 32u << 20);
  if (!disk) GTEST_SKIP() << "a full disk is a tmpfs mount of the test's own, which needs root";
  const fs::path folder = disk->path() / "meeting";
  const fs::path checkpoints = folder / ".checkpoints";
  fs::create_directories(checkpoints);
  const fs::path gate = scratch.path() / "gate";
  const fs::path stalled = scratch.path() / "stalled-ffmpeg";
  std::ofstream(stalled) << "#!/bin/sh\nwhile [ ! -e '" << gate.string() << "' ]; do sleep 0.05; done\nexec /usr/bin/ffmpeg \"$@\"\n";
  fs::permissions(stalled, fs::perms::owner_all);
  incremental_saver::CheckpointOptions options;
  options.samples_per_checkpoint = kSecond;
  options.ffmpeg = encode_ffmpeg::FfmpegRun::with_program(stalled);
  auto writer = incremental_saver::IncrementalAudioSaver::create(folder, 48000, options);
  ASSERT_TRUE(writer) << writer.error();
  std::uint64_t fed = 0;
  const auto feed = [&](double seconds) {
    for (const std::uint64_t end = fed + std::uint64_t(seconds * kSecond); fed < end; fed += 4800) ASSERT_TRUE(writer->add_chunk(test::mix_chunk(4800, fed)));
  };
  feed(0.5);
  disk->fill();
  feed(2.5);  // two segments close while no file of theirs can be written
  disk->free();
  const auto whole_on_disk = [&](std::uint32_t n) {
    const auto samples = audio_check::decoded_samples(incremental_saver::checkpoint_path(checkpoints, n, ".wav"));
    return samples && *samples >= 46080;
  };
  // At the next chunk: until then a kill loses them.
  feed(0.1);
  EXPECT_TRUE(whole_on_disk(0) && whole_on_disk(1)) << "the segments only memory held are still not on disk";
  std::ofstream(gate) << "";
  auto audio = writer->finalize();
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_NEAR(double(test::decode(*audio).size()), double(fed), 1024);
}

}  // namespace
}  // namespace app_lib::audio
