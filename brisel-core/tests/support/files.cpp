/*
 * Both writers share one helper and differ only in the open mode; the reader takes the stream's
 * whole content in one go.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace brisel_core::test_support {

namespace fs = std::filesystem;

namespace {

void put(const fs::path& file, std::string_view bytes, std::ios::openmode mode) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | mode);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the check below also catches a failure that shows
  // only then, besides a failed open or write.
  out.close();
  if (!out) throw std::runtime_error("the test could not write " + file.string());
}

}  // namespace

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& file, std::string_view bytes) { put(file, bytes, std::ios::trunc); }

void append_file(const fs::path& file, std::string_view bytes) { put(file, bytes, std::ios::app); }

}  // namespace brisel_core::test_support
