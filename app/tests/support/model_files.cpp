/*
 * Writes the leading bytes, then sets the exact length without writing the rest.
 */
#include "support/model_files.h"

#include <fstream>

namespace app_lib::test_support {

std::filesystem::path write_model_file(const std::filesystem::path& file, std::uint64_t size, std::string_view magic) {
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // Never more than size bytes: with size 2, "lmgg" is cut to "lm".
    out.write(magic.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(magic.size(), size)));
  }
  std::filesystem::resize_file(file, size);
  return file;
}

}  // namespace app_lib::test_support
