// The ONNX header reader on files a hostile host could serve: each is read, or refused with the
// reason, in a child of its own, quickly and in little memory, whatever the file holds.
#include "engines/onnx_model_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "support/child_outcome.h"
#include "support/onnx_bytes.h"
#include "support/scratch_dir.h"

namespace brisel_core::engines {
namespace {

namespace fs = std::filesystem;
namespace onnx = onnx_model_info;
using namespace std::string_view_literals;
using namespace test_support::onnx_bytes;

// What a read of `file` answers: "inputs N outputs M metadata K", or the error.
std::string read_answer(const fs::path& file) {
  auto info = onnx::read(file);
  if (!info) return info.error();
  return "inputs " + std::to_string(info->inputs.size()) + " outputs " + std::to_string(info->outputs.size()) + " metadata " +
         std::to_string(info->metadata.size());
}

// Files of several MiB up to 16 MiB built to make a reader slow or large, and the malformed ones,
// next to a well-formed control. Each answers within 5 s of processor time in under 256 MiB: a
// reader that looked every input up among every initializer took minutes on the first two, and
// one that kept every empty input took over a gigabyte on the next.
TEST(OnnxModelInfo, HostileFilesAreReadOrRefusedQuicklyInLittleMemory) {
  test_support::ScratchDir dir;
  auto metadata_keys = [] {
    std::string entries;
    for (int i = 0; i < 1'500'000; ++i) entries += field(14, field(1, std::to_string(i)));
    return model({}, entries);
  };
  struct Case {
    const char* name;
    std::function<std::string()> bytes;  // made when the case runs, so the test holds one file at a time
    std::string answer;  // what the read answers, after the file's path for a refusal
  };
  const std::string refused = ", more than a speech model has";
  const Case cases[] = {
      {"control",
       [] {
         return model(input("x", tensor_type(3)) + input("w") + initializer("w") + field(12, field(1, "y")), field(14, field(1, "k") + field(2, "v")));
       },
       "inputs 1 outputs 1 metadata 1"},
      {"inputs-named-by-initializers", inputs_named_by_initializers, "inputs 0 outputs 0 metadata 0"},
      // One name on every side: 9,998 inputs and about 3.3 million initializers all named "a"
      // (16 MiB), beside an input named twice that no initializer names, which stays twice.
      // Marking every input of a name again for each initializer of that name took minutes.
      {"repeated-names",
       [] {
         return model(input("x", tensor_type(2)) + repeated(input("a"), 9'998) + input("x") +
                      repeated(initializer("a"), (16u << 20) / 5 - 10'000));
       },
       "inputs 2 outputs 0 metadata 0"},
      {"inputs-beside-initializers", [] { return model(repeated(input("a"), 200'000) + repeated(field(5, "\x42\x00"sv), 200'000)); },
       " declares more than 10000 graph inputs" + refused},
      {"empty-inputs", [] { return model(repeated("\x5a\x00"sv, 8u << 20)); }, " declares more than 10000 graph inputs" + refused},
      {"empty-outputs", [] { return model(repeated("\x62\x00"sv, 8u << 20)); }, " declares more than 10000 graph outputs" + refused},
      {"axes", [] { return model(input("x", field(2, field(1, "\x08\x01" + field(2, repeated("\x0a\x00"sv, 8u << 20)))))); },
       " declares more than 64 axes in one shape" + refused},
      {"metadata-entries", metadata_keys, " declares more than 1000 metadata entries" + refused},
      {"metadata-value", [] { return model({}, field(14, field(1, "k") + field(2, std::string(16u << 20, 'v')))); },
       " declares more than 4194304 bytes of names and metadata" + refused},
      {"graphs", [] { return kIrVersion + repeated("\x3a\x00"sv, 8u << 20); }, " declares more than 16 graphs" + refused},
      {"varint-without-end", [] { return kIrVersion + std::string(1u << 20, '\xff'); }, " is not an ONNX model"},
      {"length-past-the-end", [] { return kIrVersion + "\x3a\xff\xff\x7f"; }, " is not an ONNX model"},
      {"wire-type-3", [] { return kIrVersion + "\x3b" + model({}); }, " is not an ONNX model"},
      {"wire-type-4", [] { return kIrVersion + "\x3c" + model({}); }, " is not an ONNX model"},
      {"no-graph", [] { return kIrVersion; }, " is not an ONNX model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / (std::string(c.name) + ".onnx");
    std::ofstream(file, std::ios::binary) << c.bytes();
    const auto outcome = test_support::run_in_child([&] { return read_answer(file); });
    ASSERT_TRUE(outcome.ended_normally) << outcome.how;
    EXPECT_EQ(outcome.answer, c.answer.starts_with(" ") ? file.string() + c.answer : c.answer);
    EXPECT_LT(outcome.cpu_seconds, 5.0);
    EXPECT_LT(outcome.peak_kib, 256 * 1024);
  }
}

}  // namespace
}  // namespace brisel_core::engines
