// The folder a recording's saver holds is the meeting's folder of record wherever it went: through
// the real saver and FFmpeg, a folder renamed or moved during the recording or at its stop is
// followed, the stop names where it is, and the save stores that folder (even outside the
// recordings folders) whatever name the page last heard of. A folder moved away with a link left
// at its name gives up its pieces to the join through that link.
#include <gtest/gtest.h>

#include <functional>

#include "api/api_fixture.h"
#include "audio/codec/audio_check.h"
#include "audio/recording/recording_places.h"
#include "audio/recording/recording_saver.h"
#include "recording/meeting_places.h"
#include "saver_fixture.h"
#include "support/eventually.h"

namespace app_lib::audio {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kOneSecond = 48000;

class FolderOfRecord : public api::test::ApiApp {
 protected:
  test::SaverFixture f;
  std::unique_ptr<recording_saver::RecordingSaver> saver;
  std::optional<recording_state::AudioSender> tx;
  std::uint64_t sent = 0;
  std::atomic<int> changes{0};

  void start() {
    auto options = f.options();
    options.checkpoints.samples_per_checkpoint = kOneSecond;
    options.checkpoints.stop_stall = std::chrono::seconds(3);
    options.recordings_folder = [dir = recordings()] { return dir; };
    saver = std::make_unique<recording_saver::RecordingSaver>(f.runtime, options);
    saver->set_meeting_name("Budget");
    saver->set_data_dir(h.data_dir());
    saver->set_on_folder_change([this](const recording_places::FolderChange&) { changes.fetch_add(1); });
    auto [sender, receiver] = shell::unbounded_channel<recording_state::AudioChunk>();
    tx.emplace(std::move(sender));
    ASSERT_TRUE(saver->start_accumulation(true, std::move(receiver)));
  }
  void feed(double seconds) { sent = test::feed(*tx, seconds, sent); }
  // Feeds on until the saver told of a change (it looks at most once a second).
  void feed_until_told() {
    test_support::eventually([&] {
      feed(0.1);
      return changes.load() > 0;
    });
  }
  recording_saver::SaveOutcome stop() {
    tx.reset();
    return saver->stop_and_save(f.app, double(sent) / kOneSecond);
  }
};

TEST_F(FolderOfRecord, TheSaveStoresWhereTheSaverLastSawTheFolderAndTheJoinTakesWhatLiesAtItsNames) {
  struct Case {
    const char* name;
    // Changes the running recording's folder; where the meeting's folder is then.
    std::function<fs::path(const fs::path& folder)> change;
    bool before_stop;  // changed just before Done, with no audio after it
    bool lost;         // pieces are gone, and said to be
  };
  const auto moved_to_another_disk = [this](const fs::path& folder, bool link) {
    // As `mv` to another disk does it: a copy, then the original removed.
    const fs::path there = elsewhere() / "otherdisk" / folder.filename();
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // A file the recording renames away meanwhile is skipped, as mv skips it.
      std::error_code copied;
      const fs::path to = there / fs::relative(it->path(), folder, copied);
      if (it->is_directory(copied)) {
        fs::create_directories(to, copied);
      } else {
        fs::copy_file(it->path(), to, copied);
      }
    }
    fs::remove_all(folder, ec);
    if (link) fs::create_directory_symlink(there, folder);
    // The recording goes on beside, under the name a link does not hold.
    return link ? fs::path(folder.string() + "_2") : folder;
  };
  const std::vector<Case> cases = {
      {"parent renamed", [this](const fs::path& folder) {
         fs::rename(recordings(), fs::path(recordings().string() + "-renamed"));
         return fs::path(recordings().string() + "-renamed") / folder.filename();
       }, false, false},
      {"moved into another folder of the home", [this](const fs::path& folder) {
         fs::create_directories(elsewhere() / "Documents");
         fs::rename(folder, elsewhere() / "Documents" / folder.filename());
         return elsewhere() / "Documents" / folder.filename();
       }, false, false},
      {"renamed at Done", [](const fs::path& folder) {
         fs::rename(folder, fs::path(folder.string() + "-renamed-at-stop"));
         return fs::path(folder.string() + "-renamed-at-stop");
       }, true, false},
      {"moved to another disk with a link", [&](const fs::path& folder) { return moved_to_another_disk(folder, true); }, false, false},
      {"moved to another disk without a link", [&](const fs::path& folder) { return moved_to_another_disk(folder, false); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(recordings());
    fs::remove_all(fs::path(recordings().string() + "-renamed"));
    fs::remove_all(elsewhere());
    fs::create_directories(recordings());
    fs::create_directories(elsewhere());
    sent = 0;
    changes = 0;
    start();
    feed(3.2);
    const auto before = saver->meeting_folder();
    ASSERT_TRUE(before);
    test_support::eventually([&] { return fs::exists(incremental_saver::checkpoint_path(*before / ".checkpoints", 1)); });
    const fs::path where = c.change(*before);
    if (!c.before_stop) {
      feed_until_told();
      feed(2.0);
    }
    const auto saved = stop();
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(saver->meeting_folder());
    EXPECT_EQ(*saver->meeting_folder(), fs::canonical(where)) << "the stop names where the folder is";
    EXPECT_EQ(saver->audio_loss()->seconds_lost > 0, c.lost);
    const auto samples = audio_check::decoded_samples(where / "audio.mp4");
    ASSERT_TRUE(samples);
    // Whole, but for what reached the moved folder after mv copied it (mv loses that too).
    if (!c.lost) EXPECT_GE(*samples + kOneSecond, sent) << "the meeting's audio is whole";

    // A page that last heard of the folder's first name saves it there; the row names where it is.
    for (const fs::path& told : {*before, where}) {
      const std::string id = save("Budget", json::array({line("hello", 0)}), told);
      ASSERT_FALSE(id.empty());
      EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), fs::canonical(where).string()) << told;
      exec("DELETE FROM meetings WHERE id = ?", {id});
    }
    saver.reset();
  }
  // The record is the back end's: a folder no recording had stays refused outside the recordings
  // folders, even beside one that was followed.
  const fs::path stranger = elsewhere() / "Documents" / "Stranger";
  fs::create_directories(stranger);
  const std::string id = save("Stranger", json::array({line("hello", 0)}), stranger);
  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), std::nullopt);
}

}  // namespace
}  // namespace app_lib::audio
