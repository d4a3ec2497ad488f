// save_transcript and read_audio_file take paths from the pages: only files inside the
// recordings folders or the application data folder, after links are resolved, are read or
// written; read_audio_file reads only regular files of a bounded size.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "files/file_commands.h"
#include "support/command_harness.h"
#include "support/files.h"

namespace {
namespace file_access_test {

using namespace app_lib;
using nlohmann::json;
using test_support::CommandHarness;
namespace fs = std::filesystem;

// Both commands refuse with this same reason and differ only in the prefix put before it, so the
// wording here must match the program's text exactly.
const std::string kOutside = "the path is outside the recordings folders and the application data folder";

using brisel_core::test_support::read_file;

// The fixture lays out two sibling folders under the harness root: the data folder, which the
// commands may use, and "elsewhere", which they may not. Everything is rebuilt for each test, so a
// test can change files freely.
class FileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    data = h.data_dir();
    elsewhere = h.root() / "elsewhere";
    fs::create_directories(data / "m");
    fs::create_directories(elsewhere);
    // The explicit length of 3 keeps the leading zero byte, at which a plain C string would end.
    // The byte 0xff must come back as 255, which shows that bytes are read as unsigned.
    std::ofstream(data / "m" / "a.wav", std::ios::binary) << std::string("\x00\x01\xff", 3);
    std::ofstream(data / "m" / "empty.wav");
    std::ofstream(elsewhere / "secret.wav") << "secret";
    // This link and the next sit inside the data folder by spelling but resolve outside it, so a
    // check of the unresolved path would accept them.
    fs::create_symlink(elsewhere / "secret.wav", data / "link.wav");
    fs::create_directory_symlink(elsewhere, data / "linked");
    fs::create_symlink("/dev/zero", data / "zero.wav");
    ::mkfifo((data / "pipe.wav").c_str(), 0600);
    // The temporary stream creates the file and closes it at the end of the statement. The resize
    // then extends it to one byte over the limit without writing the contents here.
    std::ofstream(data / "big.wav");
    fs::resize_file(data / "big.wav", file_commands::kMaxAudioFileBytes + 1);
  }
  // Folds both outcomes into a two-element JSON array, ["ok", value] or ["err", error], so that
  // one comparison checks the outcome and its content together.
  json answer(std::string_view name, json args) {
    auto reply = h.call(name, std::move(args));
    return reply ? json{"ok", *reply} : json{"err", reply.error()};
  }

  CommandHarness h;
  fs::path data, elsewhere;
};

TEST_F(FileAccess, ReadAudioFile) {
  // The pipe has no writer, so an ordinary blocking open would hang; its type has to be found out
  // first. The length 13 covers "/m/a.wav" (8), the zero byte (1) and ".txt" (4), which carries
  // the zero byte into the request. The last row shows that the data folder itself does not count
  // as a path inside it.
  const std::vector<std::pair<std::string, json>> cases = {
      {(data / "m" / "a.wav").string(), {"ok", {0, 1, 255}}},
      {(data / "m" / "empty.wav").string(), {"ok", json::array()}},
      {(data / "m" / "gone.wav").string(), {"err", "Failed to read audio file: No such file or directory"}},
      {(elsewhere / "secret.wav").string(), {"err", "Failed to read audio file: " + kOutside}},
      {(data / "m" / ".." / ".." / "elsewhere" / "secret.wav").string(), {"err", "Failed to read audio file: the path must not contain \"..\" parts"}},
      {(data / "link.wav").string(), {"err", "Failed to read audio file: " + kOutside}},
      {(data / "linked" / "secret.wav").string(), {"err", "Failed to read audio file: " + kOutside}},
      {"/dev/zero", {"err", "Failed to read audio file: " + kOutside}},
      {(data / "zero.wav").string(), {"err", "Failed to read audio file: " + kOutside}},
      {(data / "pipe.wav").string(), {"err", "Failed to read audio file: the path is not a regular file"}},
      {(data / "big.wav").string(), {"err", "Failed to read audio file: the file is larger than 16 MiB"}},
      {data.string() + std::string("/m/a.wav\0.txt", 13), {"err", "Failed to read audio file: the path contains a control character"}},
      {"a.wav", {"err", "Failed to read audio file: " + kOutside}},
      {data.string(), {"err", "Failed to read audio file: " + kOutside}},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(answer("read_audio_file", {{"filePath", path}}), expected) << path;
}

TEST_F(FileAccess, SaveTranscript) {
  // Neither "new" nor "deeper" exists yet, so success here means that the command creates the
  // parent folders.
  const fs::path nested = data / "new" / "deeper" / "t.txt";
  EXPECT_EQ(answer("save_transcript", {{"filePath", nested.string()}, {"content", "first"}}), json({"ok", nullptr}));
  // Saving again replaces the content: appending would leave "firstsecond" in the file.
  EXPECT_EQ(answer("save_transcript", {{"filePath", nested.string()}, {"content", "second"}}), json({"ok", nullptr}));
  EXPECT_EQ(read_file(nested), "second");
  EXPECT_EQ(answer("save_transcript", {{"filePath", (data / "m" / "e.txt").string()}, {"content", ""}}), json({"ok", nullptr}));
  EXPECT_TRUE(fs::is_regular_file(data / "m" / "e.txt"));
  EXPECT_EQ(fs::file_size(data / "m" / "e.txt"), 0u);

  // "linked/sub" does not exist, so the link above it must be resolved before any folder is
  // created.
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {elsewhere / "t.txt", kOutside},
      {data / ".." / "elsewhere" / "t.txt", "the path must not contain \"..\" parts"},
      {data / "linked" / "t.txt", kOutside},
      {data / "linked" / "sub" / "t.txt", kOutside},
      {data / "link.wav", kOutside},
      {"/dev/null", kOutside},
      {"t.txt", kOutside},
  };
  for (const auto& [path, why] : refused) {
    EXPECT_EQ(answer("save_transcript", {{"filePath", path.string()}, {"content", "x"}}), json({"err", "Failed to write transcript: " + why})) << path;
  }
  // The error replies alone would not reveal a write made before the refusal, so the files
  // themselves are checked too.
  EXPECT_EQ(read_file(elsewhere / "secret.wav"), "secret");
  EXPECT_FALSE(fs::exists(elsewhere / "t.txt"));
  EXPECT_FALSE(fs::exists(elsewhere / "sub"));
}

// The data folder is open to transcripts, but not the program's own files in it, whatever path
// leads there.
TEST_F(FileAccess, SaveTranscriptLeavesTheProgramsOwnFilesAlone) {
  const std::string own = "Failed to write transcript: the path is one of Brisel's own files (its database, settings, logs or models)";
  std::ofstream(data / "meeting_minutes.sqlite") << "database";
  fs::create_directories(data / "models");
  std::ofstream(data / "models" / "ggml-base.bin") << "model";
  // The link and its target are both inside the data folder and the name ends in .txt, so only the
  // resolved target gives a reason to refuse.
  fs::create_symlink(data / "meeting_minutes.sqlite", data / "m" / "alias.txt");
  // Several of these files were never created, so the refusal has to follow from the path and not
  // from finding an existing file.
  for (const fs::path& path : {data / "meeting_minutes.sqlite", data / "meeting_minutes.sqlite-wal", data / "meeting_minutes.sqlite-shm",
                               data / "meeting_minutes.db", data / "app_preferences.json", data / "recording_preferences.json",
                               data / "nested" / "store.json", data / "logs" / "brisel.log", data / "m" / "alias.txt",
                               data / "." / "meeting_minutes.sqlite", data / "models" / "ggml-base.bin", data / "models" / "new.bin",
                               data / "models" / "diarization" / "x.onnx"}) {
    EXPECT_EQ(answer("save_transcript", {{"filePath", path.string()}, {"content", "x"}}), json({"err", own})) << path;
  }
  EXPECT_EQ(read_file(data / "meeting_minutes.sqlite"), "database");
  EXPECT_EQ(read_file(data / "models" / "ggml-base.bin"), "model");
  // A refused save must leave no parent folders behind either.
  EXPECT_FALSE(fs::exists(data / "models" / "diarization"));
  EXPECT_FALSE(fs::exists(data / "app_preferences.json"));
  EXPECT_FALSE(fs::exists(data / "logs"));
  // An ordinary file in the same data folder is still accepted, which guards against a rule that
  // refuses too much.
  EXPECT_EQ(answer("save_transcript", {{"filePath", (data / "m" / "notes.md").string()}, {"content", "x"}}), json({"ok", nullptr}));
}

}  // namespace file_access_test
}  // namespace
