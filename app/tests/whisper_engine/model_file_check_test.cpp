// Model files whisper.cpp must never read: a small synthetic model, then copies of it with one
// fault each. The check refuses every faulty copy with its reason, and loading one through the
// real whisper.cpp back end answers that error, the process living on (whisper.cpp itself ends the
// process on an unknown weight type).

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "support/scratch_dir.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/model_file_check.h"
#include "whisper_engine/whisper_backend.h"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::whisper_engine::whisper_engine;
using brisel_core::test_support::ScratchDir;
using brisel_core::test_support::WhisperShape;

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(std::string& bytes, std::size_t at, std::int32_t value) { std::memcpy(bytes.data() + at, &value, sizeof value); }
std::int32_t get(const std::string& bytes, std::size_t at) {
  std::int32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// Where the first tensor begins: after the magic, the 11 header fields, the mel filters and the
// vocabulary.
std::size_t first_tensor(const std::string& bytes) {
  std::size_t at = 4 + 11 * 4;
  const auto n_mel = get(bytes, at), n_fft = get(bytes, at + 4);
  at += 8 + static_cast<std::size_t>(n_mel) * static_cast<std::size_t>(n_fft) * 4;
  const auto words = get(bytes, at);
  at += 4;
  for (std::int32_t i = 0; i < words; ++i) at += 4 + static_cast<std::uint32_t>(get(bytes, at));
  return at;
}

class ModelFileCheck : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    // The smallest model of the right layout: one layer each side, narrow.
    WhisperShape shape;
    shape.n_audio_ctx = 16;
    shape.n_audio_state = 64;
    shape.n_audio_head = 2;
    shape.n_audio_layer = 1;
    shape.n_text_ctx = 16;
    shape.n_text_state = 64;
    shape.n_text_head = 2;
    shape.n_text_layer = 1;
    ASSERT_TRUE(brisel_core::test_support::write_synthetic_whisper_model(dir_->path() / "good.bin", shape));
    good_ = new std::string(bytes_of(dir_->path() / "good.bin"));
  }
  static void TearDownTestSuite() {
    delete good_;
    delete dir_;
  }

  fs::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_->path() / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  static inline ScratchDir* dir_ = nullptr;
  static inline std::string* good_ = nullptr;
};

TEST_F(ModelFileCheck, AWholeModelPassesAndLoads) {
  const auto path = dir_->path() / "good.bin";
  EXPECT_TRUE(check_model_file(path));
  auto model = whisper_cpp_backend()->load(path.string(), ContextSettings{});
  EXPECT_TRUE(model) << model.error();
}

TEST_F(ModelFileCheck, FaultyFilesAreRefusedBeforeWhisperCppReadsThem) {
  const std::string& good = *good_;
  const std::size_t tensors = first_tensor(good);
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      // whisper.cpp asserts on these two weight types: the process would end.
      {"retired weight type", [&] { auto b = good; put(b, 44, 4); return b; }, "Invalid model file: unknown weight type 4"},
      {"weight type past the list", [&] { auto b = good; put(b, 44, 1099); return b; }, "Invalid model file: unknown weight type 1099"},
      {"unknown tensor type", [&] { auto b = good; put(b, tensors + 8, 99); return b; }, "Invalid model file: tensor 0 has unknown type 99"},
      {"retired tensor type", [&] { auto b = good; put(b, tensors + 8, 4); return b; }, "Invalid model file: tensor 0 has unknown type 4"},
      {"cut inside the last tensor", [&] { return good.substr(0, good.size() - 10); }, "Invalid model file: it ends inside its tensors"},
      {"cut inside a tensor's header", [&] { return good.substr(0, tensors + 6); }, "Invalid model file: it ends inside its tensors"},
      {"no tensors at all", [&] { return good.substr(0, tensors); }, "Invalid model file: it holds 0 tensors where the model needs 50"},
      {"cut inside the vocabulary", [&] { return good.substr(0, tensors - 3); }, "Invalid model file: it ends inside its vocabulary"},
      {"cut inside the header", [&] { return good.substr(0, 20); }, "Invalid model file: it ends inside its header"},
      {"widths differ", [&] { auto b = good; put(b, 4 + 6 * 4, 128); return b; }, "Invalid model file: the text and audio widths differ"},
      {"no audio layers", [&] { auto b = good; put(b, 4 + 4 * 4, 0); return b; }, "Invalid model file: n_audio_layer is 0"},
      {"five dimensions", [&] { auto b = good; put(b, tensors, 5); return b; }, "Invalid model file: tensor 0 has 5 dimensions"},
      {"not ggml", [&] { auto b = good; b.replace(0, 4, "GGUF"); return b; }, "Invalid model file: it is not a ggml Whisper model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = write(std::string(c.name) + ".bin", c.bytes());
    auto checked = check_model_file(path);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
    auto loaded = whisper_cpp_backend()->load(path.string(), ContextSettings{});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.error);
  }
}

}  // namespace
