// The hardware model as the outcome payload names the machine, read from a stand-in for the
// firmware's product-name file.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <fstream>

#include "sharing/outcome.h"

namespace brisel_core::sharing::outcome {
namespace {

namespace fs = std::filesystem;

TEST(DeviceModel, ReadsTheProductNameOrFallsBackToMac) {
  const fs::path dir = fs::temp_directory_path() / ("device-model-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // none: no file
    std::string expected;
  };
  const Case cases[] = {
      {"a line feed and NULs at the end", std::string("ThinkPad X1 Carbon\n\0\0", 21), "ThinkPad X1 Carbon"},
      {"invalid UTF-8 replaced", std::string("Box \xff\xfe 9\n"), "Box \xEF\xBF\xBD\xEF\xBF\xBD 9"},
      {"blanks and NULs only", std::string(" \n\0", 3), "Mac"},
      {"an empty file", std::string(), "Mac"},
      {"a missing file", std::nullopt, "Mac"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / ("product_name" + std::to_string(n++));
    if (c.bytes) std::ofstream(file, std::ios::binary) << *c.bytes;
    EXPECT_EQ(device_model(file), c.expected);
  }
  EXPECT_EQ(device_model(dir), "Mac") << "a folder cannot be read as the name";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brisel_core::sharing::outcome
