// Model files for catalogue tests: sparse files of an exact size that begin with given bytes, so
// a "large" model costs no disk space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace app_lib::test_support {

// Writes `magic` and extends the file to `size` bytes (sparse). Returns the file's path.
std::filesystem::path write_model_file(const std::filesystem::path& file, std::uint64_t size, std::string_view magic = "lmgg");

}  // namespace app_lib::test_support
