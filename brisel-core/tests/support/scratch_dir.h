// A private folder for one test's files, removed with everything in it when the test ends.
#pragma once

#include <filesystem>

namespace brisel_core::test_support {

class ScratchDir {
public:
  // Creates a new, empty folder under the system's temporary folder. Throws when it cannot.
  ScratchDir();
  // Removes the folder and its contents; errors are ignored, as a test has nothing to do about them.
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  // The folder's path; valid while this ScratchDir lives.
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

} // namespace brisel_core::test_support
