// A recording imported and transcribed on the device: espeak-ng's speech (as WAV and as an MP4
// video made by ffmpeg), the real decoder and detector, a scripted Parakeet engine, a real database.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "audio/decoder.h"
#include "audio/import.h"
#include "audio/import_run.h"
#include "audio/scripted_parakeet.h"
#include "database/manager.h"
#include "process/child_process.h"
#include "support/command_harness.h"
#include "support/scratch_dir.h"
#include "support/spoken_audio.h"

namespace app_lib::audio::import {
namespace {

namespace fs = std::filesystem;
namespace pe = parakeet_engine::parakeet_engine;
using test::ScriptedParakeet;

// Runs the import against a real database and real audio files, with only the speech engine
// scripted. Everything it writes lies under the scratch folder, and the engine is swapped in
// through a global that has to be put back.
class RecordingImport : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = h_.open_database();
    // Saved before the speech is made, because TearDown also runs when an assertion in SetUp fails
    // and would then restore this value.
    previous_ = pe::PARAKEET_ENGINE.get();
    // 0.625 is five eighths, which a float holds exactly, so it reaches the database and comes
    // back as a double without rounding.
    engine_->confidence = brisel_core::whisper::confidence::LineConfidence{0.625f};
    pe::PARAKEET_ENGINE.set(engine_);
    speech_ = dir_.path() / "speech.wav";
    auto spoken = brisel_core::test_support::espeak_to_wav("Welcome everyone. The budget is approved for next year.", speech_);
    ASSERT_TRUE(spoken) << spoken.error();
  }
  void TearDown() override {
    pe::PARAKEET_ENGINE.set(previous_);
    IMPORT_CANCELLED = false;
  }
  // Only builds the path and creates nothing, which the cancel test relies on when it checks that
  // the folder does not exist.
  fs::path recordings() const { return dir_.path() / "recordings"; }

  test_support::CommandHarness h_;
  std::shared_ptr<brisel_core::database::DatabaseManager> db_;
  brisel_core::test_support::ScratchDir dir_;
  std::shared_ptr<ScriptedParakeet> engine_ = std::make_shared<ScriptedParakeet>();
  std::shared_ptr<pe::ParakeetEngine> previous_;
  fs::path speech_;
};

TEST_F(RecordingImport, AVideoBecomesAMeetingWithScoredLines) {
  const fs::path video = dir_.path() / "Board Meeting.MP4";
  const auto ffmpeg = decoder::locate_ffmpeg_on_path();
  ASSERT_TRUE(ffmpeg);
  // The argument list starts with the program's own path, as argv[0]. The picture is a generated
  // black clip of 6 seconds, and -shortest ends the video with whichever of picture and speech is
  // shorter. -nostdin keeps ffmpeg from reading the test's input.
  auto made = brisel_core::process::run(*ffmpeg, {ffmpeg->string(), "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                                                  "color=c=black:s=64x48:d=6", "-i", speech_.string(), "-shortest", "-c:v",
                                                  "mpeg4", "-c:a", "aac", video.string()});
  // made is empty if the program could not be run at all, and its error is shown then; otherwise
  // the message is what ffmpeg wrote to stderr.
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error());

  auto result = run_recording_import_on_device(h_.app(), recordings(), video, "Board", std::nullopt, "parakeet-test", "parakeet",
                                               std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_GT(result->segments_count, 0u);
  // Each call to the engine must give one stored line, so neither a dropped nor an added line goes
  // unnoticed.
  EXPECT_EQ(result->segments_count, engine_->calls.size());
  EXPECT_GT(result->duration_seconds, 2.0);

  auto conn = db_->pool()->acquire();
  ASSERT_TRUE(conn);
  auto folder = (*conn)->fetch_optional<std::string>("SELECT folder_path AS v FROM meetings WHERE id = ?", {result->meeting_id},
                                                     [](const brisel_core::database::Row& r) { return r.text("v"); });
  // Two layers are checked: that the query worked and that it found a row. Both are unwrapped
  // below.
  ASSERT_TRUE(folder && *folder);
  auto confidences = (*conn)->fetch_all<double>("SELECT confidence AS v FROM transcripts WHERE meeting_id = ?", {result->meeting_id},
                                                [](const brisel_core::database::Row& r) { return r.real("v"); });
  ASSERT_TRUE(confidences);
  // Without this count the loop below would pass on an empty result.
  ASSERT_EQ(confidences->size(), result->segments_count);
  for (double c : *confidences) EXPECT_DOUBLE_EQ(c, 0.625);

  const fs::path dir = **folder;
  EXPECT_TRUE(fs::exists(dir / "audio.MP4"));  // the extension as written
  EXPECT_TRUE(fs::exists(dir / "transcripts.json"));
  std::ifstream meta_in(dir / "metadata.json");
  const auto metadata = nlohmann::json::parse(meta_in);
  EXPECT_EQ(metadata["audio_file"], "audio.MP4");
  EXPECT_EQ(metadata["source"], "import");

  std::vector<std::string> stages;
  for (const auto& e : h_.events()) {
    const std::string stage = e.payload["stage"];
    // Keeps the first event of each stage with its percentage. An entry such as "copying 5" begins
    // with its stage name, so further "copying" events are skipped whatever their percentage; a
    // stage that came back after another would be listed again.
    if (stages.empty() || stages.back().rfind(stage, 0) != 0) stages.push_back(stage + " " + std::to_string(e.payload["progress_percentage"].get<int>()));
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"copying 5", "decoding 15", "resampling 20", "vad 25", "transcribing 30", "saving 85",
                                              "complete 100"}));
}

TEST_F(RecordingImport, ACancelBeforeTheFolderCreatesNothing) {
  // Set before the call, so the import meets the cancel at its first check; TearDown clears it
  // again.
  IMPORT_CANCELLED = true;
  auto result = run_recording_import_on_device(h_.app(), recordings(), speech_, "Nothing", std::nullopt, std::nullopt, "parakeet",
                                               std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Import cancelled");
  EXPECT_FALSE(fs::exists(recordings()));
  // The engine records its calls, so an empty list shows that no speech reached it.
  EXPECT_TRUE(engine_->calls.empty());
}

}  // namespace
}  // namespace app_lib::audio::import
