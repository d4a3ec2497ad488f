// A small file system of a test's own (a tmpfs mount), to fill as a user's disk fills. Only root
// may mount; elsewhere `make` answers nothing and the test skips.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace brisel_core::test_support {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` at `at` (created when missing), with room for `files` files and
  // folders when that is not 0; null when this process may not.
  static std::unique_ptr<SmallDisk> make(const std::filesystem::path& at, std::size_t bytes, std::size_t files = 0);
  // Unmounts it, with whatever it still holds.
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Fills what is left of it with one file, so that the next write that needs room fails with
  // "No space left on device".
  void fill();
  // Makes empty files until no more can be made (its bytes stay free).
  void fill_files();
  // Frees the room `fill` and `fill_files` took.
  void free();

 private:
  explicit SmallDisk(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace brisel_core::test_support
