// Catalogue statuses over generated model files of exact sizes and first bytes.

#include "whisper_engine/catalogue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command_harness.h"
#include "support/log_capture.h"
#include "support/model_files.h"
#include "whisper_engine/batch_fakes.h"
#include "whisper_engine/whisper_engine.h"

namespace {
namespace catalogue_test {

namespace fs = std::filesystem;
using namespace app_lib::whisper_engine::whisper_engine;
using app_lib::test_support::LogCapture;
using app_lib::test_support::scratch_folder;
using app_lib::test_support::write_model_file;

using batch_test::kMiB;

// Checks how model files on disk turn into statuses, using files written to scratch folders with
// chosen sizes and first bytes. Each scan goes through a new engine over one folder, so no result
// carries over from an earlier scan, and the status table also captures the log, because a
// corrupted file must warn as well. The header check is then called directly, with no engine and
// no size rule, and the last test compares the JSON and debug text of statuses built by hand.
std::shared_ptr<WhisperEngine> engine_over(const fs::path& dir) {
  return WhisperEngine::new_with_models_dir(dir).value();
}

// An unknown name records a failure without stopping the test, and the default status returned
// lets the caller's comparison still run.
ModelStatus scanned(const fs::path& dir, const std::string& name) {
  for (const auto& m : engine_over(dir)->discover_models()) {
    if (m.name == name) return m.status;
  }
  ADD_FAILURE() << "no " << name;
  return {};
}

TEST(Catalogue, MissingFolderGivesTwelveMissingModelsInOrder) {
  const fs::path dir = scratch_folder("catalogue") / "absent";
  const auto models = engine_over(dir)->discover_models();
  const std::vector<std::string> order = {"tiny",      "base",      "small",      "medium",      "large-v3-turbo",      "large-v3",
                                          "tiny-q5_1", "base-q5_1", "small-q5_1", "medium-q5_0", "large-v3-turbo-q5_0", "large-v3-q5_0"};
  // Stops the test on a wrong count, because the loop indexes models by positions in order and
  // would run past the end of a shorter list.
  ASSERT_EQ(models.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(models[i].name, order[i]);
    EXPECT_EQ(models[i].status, ModelStatus::missing());
    // A missing model still carries the path its file would have, such as ggml-tiny.bin inside the
    // absent folder.
    EXPECT_EQ(models[i].path, dir / ("ggml-" + order[i] + ".bin"));
  }
  EXPECT_FALSE(fs::exists(dir)) << "a scan creates nothing";
}

TEST(Catalogue, StatusesBySizeAndHeader) {
  struct Case {
    const char* name;
    const char* model;
    std::uint64_t size;
    std::string magic;
    ModelStatus want;
    const char* warning;  // the one warning expected, or null for none
  };
  // The least size for tiny is 66 MiB, 69'206'016 bytes; one byte less is logged as 65 MB because
  // the figure is truncated, and the 74 beside it is the catalogue's listed size, not the minimum.
  // Below 1 MiB a file counts as missing and gives no warning. The zip case sits exactly on its
  // minimum, so its status holds two equal sizes: the size passed and the header failed.
  const Case cases[] = {
      {"exact minimum", "tiny", 69'206'016, "lmgg", ModelStatus::available(), nullptr},
      {"one byte short", "tiny", 69'206'015, "lmgg", ModelStatus::corrupted(69'206'015, 69'206'016),
       "Model file ggml-tiny.bin exists but is corrupted (65 MB, expected ~74 MB)"},
      {"1.5 MiB", "tiny-q5_1", 1'572'864, "lmgg", ModelStatus::corrupted(1'572'864, 28'311'552),
       "Model file ggml-tiny-q5_1.bin exists but is corrupted (1 MB, expected ~31 MB)"},
      {"just under 1 MiB", "tiny-q5_1", 1'048'575, "lmgg", ModelStatus::missing(), nullptr},
      {"zip header", "base-q5_1", 51 * kMiB, std::string("PK\x03\x04", 4), ModelStatus::corrupted(51 * kMiB, 51 * kMiB),
       "Model file ggml-base-q5_1.bin has correct size but appears corrupted (failed validation)"},
      {"GGUF", "small-q5_1", 170 * kMiB, "GGUF", ModelStatus::available(), nullptr},
      {"FUGG", "small-q5_1", 170 * kMiB, "FUGG", ModelStatus::available(), nullptr},
      {"ggml", "base", 128 * kMiB, "ggml", ModelStatus::available(), nullptr},
      {"fmgg", "base", 128 * kMiB, "fmgg", ModelStatus::available(), nullptr},
      {"ggmf", "base", 128 * kMiB, "ggmf", ModelStatus::available(), nullptr},
      {"large model", "large-v3", 2655 * kMiB, "lmgg", ModelStatus::available(), nullptr},
  };
  for (const auto& c : cases) {
    const fs::path dir = scratch_folder("catalogue");
    write_model_file(dir / ("ggml-" + std::string(c.model) + ".bin"), c.size, c.magic);
    // Has to exist before the scan, whose warnings are counted from it.
    LogCapture log;
    EXPECT_EQ(scanned(dir, c.model), c.want) << c.name;
    // Counting by prefix also catches a second warning with other wording; the exact text is
    // checked after it.
    const auto warnings = log.count_starting("Model file ");
    EXPECT_EQ(warnings, c.warning ? 1u : 0u) << c.name;
    if (c.warning) {
      EXPECT_EQ(log.count(c.warning), 1u) << c.name;
    }
    fs::remove_all(dir);
  }
}

TEST(Catalogue, HeaderTestReadsEightBytesAndNamesWhatItFound) {
  const fs::path dir = scratch_folder("catalogue");
  EXPECT_TRUE(validate_model_file(write_model_file(dir / "a.bin", 8, "lmgg")));
  // The error quotes the first four bytes only, with the control bytes written as escapes.
  auto zip = validate_model_file(write_model_file(dir / "b.bin", 100, std::string("PK\x03\x04", 4)));
  ASSERT_FALSE(zip);
  EXPECT_EQ(zip.error(), "Invalid model file: missing GGML/GGUF magic number. Found: \"PK\\u{3}\\u{4}\"");
  // Seven bytes hold the whole four-byte magic and still fail, because the check reads eight bytes
  // before it looks at them.
  auto short_file = validate_model_file(write_model_file(dir / "c.bin", 7, "lmgg"));
  ASSERT_FALSE(short_file);
  EXPECT_TRUE(short_file.error().starts_with("Failed to read model file header: ")) << short_file.error();
  auto absent = validate_model_file(dir / "none.bin");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("Failed to open model file: ")) << absent.error();
}

TEST(Catalogue, StatusJsonAndDebugForms) {
  struct Case {
    ModelStatus status;
    const char* json;
    const char* debug;
  };
  // The JSON form of a corrupted status lists expected_min_size first because nlohmann::json sorts
  // object keys, while the debug form keeps file_size first.
  const Case cases[] = {
      {ModelStatus::available(), R"("Available")", "Available"},
      {ModelStatus::missing(), R"("Missing")", "Missing"},
      {ModelStatus::downloading(40), R"({"Downloading":{"progress":40}})", "Downloading { progress: 40 }"},
      {ModelStatus::error("bad \"x\""), R"({"Error":"bad \"x\""})", R"(Error("bad \"x\""))"},
      {ModelStatus::corrupted(1'572'864, 28'311'552), R"({"Corrupted":{"expected_min_size":28311552,"file_size":1572864}})",
       "Corrupted { file_size: 1572864, expected_min_size: 28311552 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nlohmann::json(c.status).dump(), c.json);
    EXPECT_EQ(c.status.debug(), c.debug);
  }
  const auto info = ModelInfo::of(*find_catalogue_entry("tiny"), "/m", ModelStatus::available());
  // Compared as parsed JSON, so key order and the line break in the literal do not matter.
  EXPECT_EQ(nlohmann::json(info), nlohmann::json::parse(R"({"name":"tiny","path":"/m/ggml-tiny.bin","size_mb":74,"accuracy":"Decent",
    "speed":"Very Fast","status":"Available","description":"Fastest processing, good for real-time use"})"));
}

}  // namespace catalogue_test
}  // namespace
