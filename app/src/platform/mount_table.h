// The system's table of mounted file systems (/proc/self/mountinfo), read as it is at the call.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace app_lib::platform::mount_table {

// One line of the table: "id parent major:minor root mount-point options [optional...] - fstype
// source super".
struct Mount {
  std::string device_number;  // "major:minor"
  std::string mount_point;    // with the table's octal escapes undone
  std::string fs_type;
  std::string source;
};

// The mounts under `proc_root` (the system's "/proc", or a test's own), in the table's order (a
// later mount on one point hides the earlier); none when the table cannot be read. Lines that are
// not of the table's form are left out.
std::vector<Mount> read(const std::filesystem::path& proc_root = "/proc");

}  // namespace app_lib::platform::mount_table
