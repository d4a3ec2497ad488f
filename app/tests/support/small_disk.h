// A small file system of the test's own (a tmpfs mount) that the test fills and frees, for what a
// full disk does to the program. Mounting needs root; without it `mount` answers why, and the
// test skips with that.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace app_lib::test_support {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` at `where` (created); on failure, the reason to skip.
  static std::optional<std::string> mount(SmallDisk& disk, const std::filesystem::path& where, std::uint64_t bytes) {
    if (::geteuid() != 0) return "a full disk is a tmpfs mount of the test's own, which needs root";
    std::filesystem::create_directories(where);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) return std::string("could not mount a tmpfs: ") + std::strerror(errno);
    disk.root_ = where;
    return std::nullopt;
  }

  SmallDisk() = default;
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (!root_.empty()) ::umount2(root_.c_str(), MNT_DETACH);
  }

  const std::filesystem::path& root() const { return root_; }

  // Fills the disk to its last byte with a file of its own.
  void fill() {
    const std::vector<char> block(64 * 1024, 'x');
    for (int n = fillers_;; ++n) {
      std::ofstream out(root_ / (".filler-" + std::to_string(n)), std::ios::binary);
      ++fillers_;
      bool room = true;
      for (int i = 0; i < 64 && room; ++i) room = static_cast<bool>(out.write(block.data(), static_cast<std::streamsize>(block.size())));
      if (!room || !out.flush()) break;
    }
    // What is left is smaller than a block: take it a byte at a time.
    std::ofstream last(root_ / (".filler-" + std::to_string(fillers_++)), std::ios::binary);
    while (last.put('x') && last.flush()) {
    }
  }

  // Removes what fill wrote.
  void free() {
    for (int n = 0; n < fillers_; ++n) std::filesystem::remove(root_ / (".filler-" + std::to_string(n)));
    fillers_ = 0;
  }

 private:
  std::filesystem::path root_;
  int fillers_ = 0;
};

}  // namespace app_lib::test_support
