#include "support/scratch_dir.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace brisel_core::test_support {

ScratchDir::ScratchDir() {
  // mkdtemp rather than a name of our own: tests run in parallel processes and must never share.
  std::string pattern = (std::filesystem::temp_directory_path() / "brisel-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

} // namespace brisel_core::test_support
