// A small file system of a test's own (a tmpfs mount), to fill as a user's disk fills. Only root
// may mount; elsewhere `make` answers nothing and the test skips.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace brisel_core::test_support {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` at `at` (created when missing); null when this process may not.
  static std::unique_ptr<SmallDisk> make(const std::filesystem::path& at, std::size_t bytes);
  // Unmounts it, with whatever it still holds.
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Fills what is left of it with one file, so that the next write that needs room fails with
  // "No space left on device".
  void fill();
  // Frees the room `fill` took.
  void free();

 private:
  explicit SmallDisk(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace brisel_core::test_support
