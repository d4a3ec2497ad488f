// Model files whisper.cpp must never read: a small synthetic model, then copies of it with one
// fault each. The check refuses every faulty copy with its reason, and loading one through the
// real whisper.cpp back end answers that error, the process living on (whisper.cpp itself ends the
// process on an unknown weight type, on a weight type whose blocks do not fit the rows, and on a
// header that sizes a buffer no allocation can give).

#include <fcntl.h>
#include <ggml.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>

#include "support/child_answer.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/model_file_check.h"
#include "whisper_engine/whisper_backend.h"

namespace {
namespace model_file_check_test {

namespace fs = std::filesystem;
using namespace app_lib::whisper_engine::whisper_engine;
using brisel_core::test_support::ScratchDir;
using brisel_core::test_support::WhisperShape;

using brisel_core::test_support::read_file;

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

// The smallest model of the right layout: one layer each side, narrow.
WhisperShape narrow_shape() {
  WhisperShape shape;
  shape.n_audio_ctx = 16;
  shape.n_audio_state = 64;
  shape.n_audio_head = 2;
  shape.n_audio_layer = 1;
  shape.n_text_ctx = 16;
  shape.n_text_state = 64;
  shape.n_text_head = 2;
  shape.n_text_layer = 1;
  return shape;
}

// Loads the file through the real back end in a child process, so that an abort inside
// whisper.cpp shows as a failed case instead of ending the test program. The answer is "loaded"
// or the load's error; a child that did not exit normally answers how it ended.
std::string load_in_child(const fs::path& path) {
  return app_lib::test_support::answer_in_child([&]() -> std::string {
    auto loaded = whisper_cpp_backend()->load(path.string(), ContextSettings{});
    return loaded ? "loaded" : loaded.error();
  });
}

class ModelFileCheck : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ASSERT_TRUE(brisel_core::test_support::write_synthetic_whisper_model(dir_->path() / "good.bin", narrow_shape()));
    good_ = new std::string(read_file(dir_->path() / "good.bin"));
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

// Every header field whisper.cpp reads set to values around and far from its own, and the weight
// type set to each type ggml knows, one field at a time, on the tiny model's shape and on a narrow
// one. Some of these leave a file whisper.cpp reads correctly (a head count that still divides the
// width, a weight type of the same size); every other must be refused before whisper.cpp
// allocates from it. None may end the process.
TEST_F(ModelFileCheck, NoOneFieldCorruptionOfTheHeaderEndsTheProcess) {
  WhisperShape tiny;
  tiny.n_vocab = 51865;
  const std::pair<const char*, WhisperShape> shapes[] = {{"tiny", tiny}, {"narrow", narrow_shape()}};
  for (const auto& [shape_name, shape] : shapes) {
    SCOPED_TRACE(shape_name);
    const auto path = dir_->path() / (std::string(shape_name) + "-corrupted.bin");
    ASSERT_TRUE(brisel_core::test_support::write_synthetic_whisper_model(path, shape));
    std::string head(1 << 17, '\0');
    {
      std::ifstream in(path, std::ios::binary);
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
    }
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    // The eleven fields of the header, the mel filters' two and the vocabulary's count.
    std::vector<std::pair<std::string, std::size_t>> fields;
    const char* names[] = {"n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer", "n_text_ctx",
                           "n_text_state", "n_text_head", "n_text_layer", "n_mels", "ftype", "n_mel", "n_fft"};
    for (std::size_t i = 0; i < std::size(names); ++i) fields.emplace_back(names[i], 4 + 4 * i);
    fields.emplace_back("n_words", 4 + 13 * 4 + static_cast<std::size_t>(get(head, 48)) * static_cast<std::size_t>(get(head, 52)) * 4);

    struct Case {
      std::string what;
      std::size_t at;
      std::int32_t value;
    };
    std::vector<Case> cases;
    for (const auto& [name, at] : fields) {
      const std::int32_t v = get(head, at);
      for (std::int32_t value : {0, -1, v - 1, v + 1, 2 * v, 1 << 30, INT_MAX}) {
        cases.push_back({name + " = " + std::to_string(value), at, value});
      }
    }
    for (std::int32_t type = 0; type <= GGML_FTYPE_MOSTLY_Q1_0 + 1; ++type) {
      cases.push_back({"ftype = " + std::to_string(type), 44, type});
      cases.push_back({"ftype = " + std::to_string(GGML_QNT_VERSION_FACTOR + type), 44, GGML_QNT_VERSION_FACTOR + type});
    }

    std::size_t loaded = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::int32_t before = get(head, c.at);
      ASSERT_EQ(pwrite(fd, &c.value, sizeof c.value, static_cast<off_t>(c.at)), 4);
      const std::string answer = load_in_child(path);
      ASSERT_EQ(pwrite(fd, &before, sizeof before, static_cast<off_t>(c.at)), 4);
      if (answer == "loaded") {
        ++loaded;
      } else {
        EXPECT_TRUE(answer.starts_with("Invalid model file: ")) << answer;
      }
    }
    close(fd);
    // The unchanged values (2 × 1000 + 1 = 1001 is f16 too) and the few harmless changes.
    EXPECT_GT(loaded, 0u);
    EXPECT_LT(loaded, cases.size() / 4);
    EXPECT_EQ(load_in_child(path), "loaded");
  }
}

}  // namespace model_file_check_test
}  // namespace
