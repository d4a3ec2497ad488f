#include "audio/diarization/model_refusals.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "audio/diarization/model_file.h"
#include "audio/diarization/models.h"
#include "log/log.h"
#include "recording/atomic_file.h"

namespace app_lib::audio::diarization {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace atomic_file = brisel_core::recording::atomic_file;

// One reader-writer of the record at a time in this process.
std::mutex& record_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The record as this process last wrote it, by folder, and whether the disk refused it (full, or
// something else at its name): a refusal then still holds for the rest of the run, so that a file
// the record could not keep is not fetched and run again at every separation.
struct Remembered {
  json record;
  bool unsaved = false;
};

std::map<fs::path, Remembered>& remembered() {
  static std::map<fs::path, Remembered> by_folder;
  return by_folder;
}

json with_members(json kept) {
  if (!kept.is_object()) kept = json::object();
  if (!kept.contains("refused") || !kept["refused"].is_object()) kept["refused"] = json::object();
  if (!kept.contains("stopped_hosts") || !kept["stopped_hosts"].is_object()) kept["stopped_hosts"] = json::object();
  return kept;
}

// The record: {"refused": {"<model> <digest>": {"reason"}}, "stopped_hosts": {model: [host]}}, as
// kept on disk (a file that cannot be read or parsed counts as empty), or, when the disk did not
// take what this process last wrote, as it wrote it, with the refusals on disk besides.
json read_record(const fs::path& folder) {
  const auto text = read_kept_record(folder / kRefusalsFile);
  json on_disk = with_members(text ? json::parse(*text, nullptr, false) : json::object());
  const auto it = remembered().find(folder);
  if (it == remembered().end() || !it->second.unsaved) return on_disk;
  json record = with_members(it->second.record);
  for (const auto& [key, value] : on_disk["refused"].items()) {
    if (!record["refused"].contains(key)) record["refused"][key] = value;
  }
  return record;
}

void write_record(const fs::path& folder, const json& record) {
  const fs::path path = folder / kRefusalsFile;
  auto written = atomic_file::write_via(path, atomic_file::unique_temporary_for(path), record.dump(2));
  if (!written) brisel_core::log::error(kTarget, "Could not keep the refused speaker models in {}: {}", path.string(), written.error());
  remembered()[folder] = Remembered{record, !written};
}

std::string key_of(Model model) { return std::string(brisel_core::engines::speaker_work::model_word(model)); }

std::string refusal_key(Model model, std::string_view sha256) { return key_of(model) + " " + std::string(sha256); }

}  // namespace

std::optional<std::string> refusal_of(const fs::path& folder, Model model, std::string_view sha256) {
  std::lock_guard lock(record_mutex());
  const json record = read_record(folder);
  const auto it = record["refused"].find(refusal_key(model, sha256));
  if (it == record["refused"].end() || !it->is_object()) return std::nullopt;
  return it->value("reason", std::string("it was refused"));
}

void refuse(const fs::path& folder, Model model, const ModelFile& file, const std::string& why) {
  {
    std::lock_guard lock(record_mutex());
    json record = read_record(folder);
    record["refused"][refusal_key(model, file.sha256())] = json{{"reason", why}};
    write_record(folder, record);
  }
  // Only the refused bytes go: a file a fetch put in place since is another's to judge.
  if (!file.still_at_its_path()) return;
  std::error_code ec;
  if (fs::remove(file.path(), ec); ec) {
    brisel_core::log::warn(kTarget, "Could not remove the refused speaker model {}: {}", file.path().string(), ec.message());
  } else {
    brisel_core::log::warn(kTarget, "Removed the refused speaker model {} (SHA-256 {}): {}", file.path().string(), file.sha256(), why);
  }
}

bool host_stopped(const fs::path& folder, Model model, std::string_view host) {
  std::lock_guard lock(record_mutex());
  const json record = read_record(folder);
  const json& hosts = record["stopped_hosts"].value(key_of(model), json::array());
  return hosts.is_array() && std::find(hosts.begin(), hosts.end(), json(std::string(host))) != hosts.end();
}

void stop_host(const fs::path& folder, Model model, std::string_view host) {
  std::lock_guard lock(record_mutex());
  json record = read_record(folder);
  json& hosts = record["stopped_hosts"][key_of(model)];
  if (!hosts.is_array()) hosts = json::array();
  if (std::find(hosts.begin(), hosts.end(), json(std::string(host))) == hosts.end()) hosts.push_back(std::string(host));
  write_record(folder, record);
}

void allow_hosts(const fs::path& folder) {
  std::lock_guard lock(record_mutex());
  json record = read_record(folder);
  if (record["stopped_hosts"].empty()) return;
  record["stopped_hosts"] = json::object();
  write_record(folder, record);
}

}  // namespace app_lib::audio::diarization
