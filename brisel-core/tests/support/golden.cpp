/*
 * Finds reviewed files and compares a test's text with them, or rewrites them when the environment
 * asks for it. A missing file is reported where it is read, so the comparison just returns.
 */
#include "support/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace brisel_core::test_support {

namespace fs = std::filesystem;

fs::path source_file(const fs::path& relative) {
  const char* root = std::getenv("BRISEL_SOURCE_DIR");
  return fs::path(root && *root ? root : BRISEL_SOURCE_TREE) / relative;
}

std::optional<std::string> golden_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "golden file not found: " << file.string();
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void expect_golden(const fs::path& file, const std::string& actual, std::string_view note) {
  // The variable's presence alone decides, whatever its value; nothing is compared in such a run.
  if (std::getenv("BRISEL_UPDATE_GOLDEN")) {
    std::ofstream(file, std::ios::binary) << actual;
    return;
  }
  const auto expected = golden_text(file);
  if (!expected) return;
  EXPECT_EQ(actual, *expected) << (note.empty() ? std::string("review ") : std::string(note) + "; review ") << file.string();
}

}  // namespace brisel_core::test_support
