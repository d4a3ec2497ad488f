#include "privacy/record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "cloud/processing.h"
#include "cloud_desktop/cloud_account.h"
#include "ipc/command_kit.h"
#include "platform/mount_table.h"
#include "settings/privacy/record.h"
#include "sharing/outcome.h"
#include "database/state.h"
#include "text/unicode.h"

namespace app_lib::privacy::record {
namespace {

namespace fs = std::filesystem;
namespace core = brisel_core::settings::privacy::record;

// Stacked device mappers (crypt over LVM over crypt) are few levels deep; a loop in a damaged
// tree must still end.
constexpr int kMaxDepth = 16;

using platform::mount_table::Mount;

// Whether `path` (absolute and normal) lies at or below `mount_point`.
bool under(const std::string& path, std::string mount_point) {
  while (mount_point.size() > 1 && mount_point.back() == '/') mount_point.pop_back();
  if (mount_point == "/") return true;
  return path == mount_point || path.starts_with(mount_point + "/");
}

std::optional<std::string> read_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

}  // namespace

DiskEncryptionProbe::Result DiskEncryptionProbe::probe(const fs::path& folder) const {
  std::error_code ec;
  const std::string path = fs::weakly_canonical(folder, ec).string();
  if (ec || path.empty()) return {};
  // The longest mount point holding the folder; of equal ones the last, which hides the others.
  std::optional<Mount> found;
  std::size_t best = 0;
  for (auto& mount : platform::mount_table::read(proc_root_)) {
    if (!under(path, mount.mount_point)) continue;
    const std::size_t length = mount.mount_point.size();
    if (!found || length >= best) {
      found = std::move(mount);
      best = length;
    }
  }
  if (!found) return {};
  if (found->fs_type == "ecryptfs") return {true, std::nullopt};
  // The block device by its number; a file system without one (tmpfs, overlay, network) has no
  // entry there, and then its source may still name a device (btrfs gives every subvolume an
  // anonymous number).
  fs::path device = sys_root_ / "dev" / "block" / found->device_number;
  if (!fs::exists(device, ec)) {
    auto named = device_named(found->source);
    if (!named) return {};
    device = std::move(*named);
  }
  return {device_encrypted(device, 0), std::nullopt};
}

std::optional<fs::path> DiskEncryptionProbe::device_named(const std::string& source) const {
  if (!source.starts_with("/dev/")) return std::nullopt;
  const std::string name = fs::path(source).filename().string();
  std::error_code ec;
  const fs::path block = sys_root_ / "class" / "block";
  if (!source.starts_with("/dev/mapper/")) {
    if (fs::exists(block / name, ec)) return block / name;
    return std::nullopt;
  }
  // A device-mapper device is listed as dm-N; its own name is in dm/name.
  fs::directory_iterator it(block, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (read_line(it->path() / "dm" / "name") == name) return it->path();
  }
  return std::nullopt;
}

std::optional<bool> DiskEncryptionProbe::device_encrypted(const fs::path& device, int depth) const {
  if (depth > kMaxDepth) return std::nullopt;
  std::error_code ec;
  if (auto uuid = read_line(device / "dm" / "uuid"); uuid && uuid->starts_with("CRYPT-")) return true;
  if (fs::exists(device / "dm", ec) && !fs::exists(device / "dm" / "uuid", ec)) return std::nullopt;
  const fs::path slaves = device / "slaves";
  if (!fs::exists(slaves, ec)) return false;  // a disk or partition with nothing below it
  fs::directory_iterator it(slaves, ec);
  if (ec) return std::nullopt;
  bool plain = true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    auto below = device_encrypted(sys_root_ / "class" / "block" / it->path().filename(), depth + 1);
    if (below == true) return true;
    if (!below) plain = false;
  }
  if (ec) return std::nullopt;
  return plain ? std::optional<bool>(false) : std::nullopt;
}

std::string device_kind(std::string_view model) {
  const std::string lower = brisel_core::text::to_lower(model);
  if (lower.starts_with("iphone") || lower.starts_with("ipod")) return "iPhone";
  if (lower.starts_with("ipad")) return "iPad";
  return "computer";
}

namespace {

std::expected<nlohmann::json, std::string> api_get_processing_record(shell::AppHandle& app, ipc::State<state::AppState> state) {
  core::HostFacts facts;
  // The firmware's own names, not the destination payload's model: that one keeps its own rule.
  facts.device_model = brisel_core::sharing::outcome::device_model();
  if (auto data = app.app_data_dir(); data) {
    const auto probed = DiskEncryptionProbe().probe(*data);
    facts.disk_encryption_active = probed.active;
    facts.disk_encryption_mechanism = probed.mechanism;
  }
  facts.device_kind = device_kind(facts.device_model);
  const auto cloud = cloud_account::context_of(app);
  const bool in_cloud = cloud && brisel_core::cloud::processing::effective(*cloud) == brisel_core::cloud::processing::ProcessOn::Cloud;
  auto record = core::build_record(*state->pool(), facts, in_cloud);
  if (!record) return std::unexpected(record.error());
  return nlohmann::json(*record);
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("api_get_processing_record", ipc::Mode::Async, ipc::Area::Privacy, api_get_processing_record));
}

}  // namespace app_lib::privacy::record
