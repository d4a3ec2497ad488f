// The processing record for the privacy page: the host's facts (hardware model, its kind, whether
// the data folder's disk is encrypted) handed to the core, which reads the rest from the settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/command_table.h"

namespace app_lib::privacy::record {

// Whether the disk under a folder is encrypted at rest, read from the mount table and the block
// devices' sysfs entries; it starts no child process. A device-mapper device whose uuid begins
// "CRYPT-" (anywhere below the folder's device) or an ecryptfs mount is encrypted; a plain disk or
// partition is not; what it cannot tell (tmpfs, overlay, network file systems, unreadable sysfs)
// is absent. The mechanism stays absent: no name the record knows fits a Linux disk.
class DiskEncryptionProbe {
 public:
  struct Result {
    std::optional<bool> active;
    std::optional<std::string> mechanism;
  };

  explicit DiskEncryptionProbe(std::filesystem::path proc_root = "/proc", std::filesystem::path sys_root = "/sys")
      : proc_root_(std::move(proc_root)), sys_root_(std::move(sys_root)) {}

  Result probe(const std::filesystem::path& folder) const;

 private:
  std::optional<bool> device_encrypted(const std::filesystem::path& device, int depth) const;
  // The sysfs entry of the device a mount's source names ("/dev/sda2", "/dev/mapper/root").
  std::optional<std::filesystem::path> device_named(const std::string& source) const;

  std::filesystem::path proc_root_;
  std::filesystem::path sys_root_;
};

// "iPhone" for models beginning "iphone" or "ipod" (any case), "iPad" for "ipad", else
// "computer": the word the pages put in their sentences for this machine.
std::string device_kind(std::string_view model);

// api_get_processing_record; waits for the open database.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::privacy::record
