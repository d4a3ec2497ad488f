#include "settings/privacy/files.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <sstream>

#include "log/log.h"
#include "recording/atomic_file.h"
#include "recording/metadata_file.h"
#include "text/unicode.h"

namespace brisel_core::settings::privacy::files {
namespace {

namespace fs = std::filesystem;

// Start times closer than this are the same line.
constexpr double kSameStart = 0.05;

// A path or error text as the log shows it: the name never reaches the log, even where a file or
// folder is still called by it.
std::string shown(const fs::path& path, const Needle& needle) {
  return retention::quoted(fs::path(matching::scrub(text::replace_invalid_utf8(path.string()), needle).text));
}
std::string shown_error(const std::error_code& ec, const Needle& needle) { return matching::scrub(ec.message(), needle).text; }
std::string shown_error(std::string_view error, const Needle& needle) { return matching::scrub(error, needle).text; }

// "/a/b/" names the folder "b", as "/a/b" does.
fs::path without_trailing_separator(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::string name_text(const fs::path& path) { return text::replace_invalid_utf8(path.filename().string()); }

std::string lower_extension(const fs::path& path) { return text::ascii_lower(path.extension().string()); }

// The regular files directly in the folder (a link is not one: its target may lie anywhere);
// nothing when the folder cannot be listed.
std::optional<std::vector<fs::path>> list_files(const fs::path& folder, bool& complete) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      complete = false;
      break;
    }
    std::error_code status_ec;
    const auto status = it->symlink_status(status_ec);
    if (status_ec) {
      complete = false;
      continue;
    }
    if (status.type() == fs::file_type::regular) files.push_back(it->path());
  }
  return files;
}

// The file's bytes when they are UTF-8 text.
std::optional<std::string> read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = buffer.str();
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// The new content of a Markdown or JSON file, or nothing when it needs no change.
std::optional<std::string> rewritten(const fs::path& file, const std::string& text, const Needle& needle,
                                     const std::vector<RemovedLine>& removed) {
  if (lower_extension(file) == ".json") {
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_discarded()) {
      const std::uint64_t dropped = remove_lines(document, removed);
      const std::uint64_t replaced = matching::scrub_value(document, needle);
      if (dropped + replaced == 0) return std::nullopt;
      try {
        // nlohmann::json keeps members in ascending key order.
        return document.dump(2);
      } catch (const nlohmann::json::exception&) {
        return std::nullopt;
      }
    }
  }
  auto scrubbed = matching::scrub(text, needle);
  if (scrubbed.count == 0) return std::nullopt;
  return std::move(scrubbed.text);
}

// Rewrites one file through ".<name>.erasing" and one rename; false when the name may remain.
bool rewrite_file(const fs::path& file, const Needle& needle, const std::vector<RemovedLine>& removed, std::uint64_t& counted) {
  const std::string ext = lower_extension(file);
  if (ext != ".md" && ext != ".json") return true;
  bool done = true;
  auto work = [&] {
    auto text = read_text(file);
    if (!text) {
      done = false;
      return;
    }
    auto content = rewritten(file, *text, needle, removed);
    if (!content) return;
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".erasing");
    if (auto written = recording::atomic_file::write_via(file, temporary, *content); !written) {
      log::warn(kFilesTarget, "erasure: could not rewrite {}: {}", shown(file, needle), shown_error(written.error(), needle));
      done = false;
      return;
    }
    ++counted;
  };
  // metadata.json has other writers, each keeping its own keys: they all take the folder's lock.
  if (file.filename() == recording::metadata_file::kMetadataFile) {
    recording::metadata_file::with_lock(file.parent_path(), work);
  } else {
    work();
  }
  return done;
}

// Gives `path` its scrubbed name when its name holds the person's; the new path, or nothing when
// the name was clean or the rename failed (`complete` then false).
std::optional<fs::path> rename_scrubbed(const fs::path& path, const Needle& needle, bool& complete,
                                       const recording::meeting_places::FolderTaken& taken = {}) {
  auto scrubbed = matching::scrub(name_text(path), needle);
  if (scrubbed.count == 0) return std::nullopt;
  const fs::path target = unique_sibling(path, scrubbed.text, taken);
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) {
    log::warn(kFilesTarget, "erasure: could not rename {}: {}", shown(path, needle), shown_error(ec, needle));
    complete = false;
    return std::nullopt;
  }
  return target;
}

// The folder at `folder`, or under its scrubbed name when an earlier, interrupted erasure already
// renamed it (then also the new location).
std::optional<std::pair<fs::path, std::optional<fs::path>>> locate(const fs::path& given, const Needle& needle) {
  const fs::path folder = without_trailing_separator(given);
  if (exists_here(folder)) return std::pair{folder, std::optional<fs::path>{}};
  auto scrubbed = matching::scrub(name_text(folder), needle);
  if (scrubbed.count == 0) return std::nullopt;
  const fs::path renamed = folder.parent_path() / scrubbed.text;
  if (!exists_here(renamed)) return std::nullopt;
  return std::pair{renamed, std::optional<fs::path>{renamed}};
}

bool same_start(double a, double b) { return std::fabs(a - b) < kSameStart; }

}  // namespace

RewriteResult rewrite_session_folder(const fs::path& given, const Roots& roots, const Needle& needle, const std::vector<RemovedLine>& removed,
                                     bool rename_folder, const recording::meeting_places::FolderTaken& taken) {
  RewriteResult result;
  auto located = locate(given, needle);
  if (!located) return result;
  const fs::path folder = located->first;
  result.new_location = located->second;
  if (!retention::own_folder(folder, roots)) {
    log::warn(kFilesTarget, "erasure: not touching {}, outside the recordings folders", shown(folder, needle));
    // Left as it is, it still names the person wherever it does.
    result.complete = !folder_names(folder, needle);
    return result;
  }
  result.inside = true;
  auto listed = list_files(folder, result.complete);
  if (!listed) {
    result.complete = false;
    return result;
  }
  for (const auto& file : *listed) {
    if (!rewrite_file(file, needle, removed, result.files_rewritten)) result.complete = false;
  }
  for (const auto& file : *listed) {
    if (auto moved = rename_scrubbed(file, needle, result.complete)) result.renamed_files.emplace_back(file.filename(), moved->filename());
  }
  if (!rename_folder) {
    // Left under its name for another meeting's sake: the name may still be in it.
    if (matching::contains(name_text(folder), needle)) result.complete = false;
    return result;
  }
  if (auto moved = rename_scrubbed(folder, needle, result.complete, taken)) result.new_location = *moved;
  return result;
}

bool delete_session_folder(const fs::path& given, const Roots& roots, const Needle& needle) {
  const fs::path folder = without_trailing_separator(given);
  if (!exists_here(folder)) return true;
  const auto own = retention::own_folder(folder, roots);
  if (!own) {
    log::warn(kFilesTarget, "erasure: not removing {}, outside the recordings folders", shown(folder, needle));
    return false;
  }
  if (!own->inside) {
    // Only what a meeting writes goes, so that a file put there since the folder was judged stays.
    retention::remove_session_files(*own);
    if (!exists_here(folder)) return true;
    log::warn(kFilesTarget, "erasure: could not remove {}", shown(folder, needle));
    return false;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) {
    log::warn(kFilesTarget, "erasure: could not remove {}: {}", shown(folder, needle), shown_error(ec, needle));
    return false;
  }
  return true;
}

bool folder_names(const fs::path& given, const Needle& needle, bool own_name) {
  auto located = locate(given, needle);
  if (!located) return false;
  const fs::path& folder = located->first;
  if (own_name && matching::contains(name_text(folder), needle)) return true;
  bool complete = true;
  auto listed = list_files(folder, complete);
  if (!listed) return false;
  for (const auto& file : *listed) {
    if (matching::contains(name_text(file), needle)) return true;
    const std::string ext = lower_extension(file);
    if (ext != ".md" && ext != ".json") continue;
    if (auto text = read_text(file); text && matching::contains(*text, needle)) return true;
  }
  return false;
}

LogScrub scrub_log_folder(const fs::path& folder, const Needle& needle) {
  LogScrub done;
  bool complete = true;
  auto listed = list_files(folder, complete);
  if (!listed) return done;
  for (const auto& file : *listed) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      done.failures.push_back(shown(file, needle) + ": cannot be read");
      continue;
    }
    // Line by line: a match never joins two lines. Bytes that are not UTF-8 are mended.
    std::string content;
    std::uint64_t replaced = 0;
    for (std::string line; std::getline(in, line);) {
      auto scrubbed = matching::scrub(text::replace_invalid_utf8(line), needle);
      replaced += scrubbed.count;
      content += scrubbed.text;
      content += '\n';
    }
    if (replaced == 0) continue;
    const fs::path temporary = file.parent_path() / ("." + file.filename().string() + ".erasing");
    if (auto written = recording::atomic_file::write_via(file, temporary, content); !written) {
      done.failures.push_back(shown(file, needle) + ": " + shown_error(written.error(), needle));
      continue;
    }
    ++done.files_rewritten;
  }
  return done;
}

std::uint64_t remove_lines(nlohmann::json& value, const std::vector<RemovedLine>& removed) {
  std::uint64_t count = 0;
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) count += remove_lines(member, removed);
  } else if (value.is_array()) {
    const std::size_t before = value.size();
    nlohmann::json kept = nlohmann::json::array();
    for (auto& element : value) {
      if (!is_removed(element, removed)) kept.push_back(std::move(element));
    }
    count += before - kept.size();
    value = std::move(kept);
    for (auto& element : value) count += remove_lines(element, removed);
  }
  return count;
}

bool is_removed(const nlohmann::json& value, const std::vector<RemovedLine>& removed) {
  if (removed.empty() || !value.is_object()) return false;
  const auto text = value.find("text");
  if (text == value.end() || !text->is_string()) return false;
  std::optional<double> start;
  if (const auto at = value.find("audio_start_time"); at != value.end() && at->is_number()) start = at->get<double>();
  const std::string_view trimmed = text::trim_unicode_space(text->get_ref<const std::string&>());
  for (const auto& line : removed) {
    if (text::trim_unicode_space(line.text) != trimmed) continue;
    if (start && line.audio_start_time && !same_start(*start, *line.audio_start_time)) continue;
    return true;
  }
  return false;
}

fs::path unique_sibling(const fs::path& path, std::string_view name, const recording::meeting_places::FolderTaken& taken) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path candidate = parent / fs::path(std::string(name));
  for (unsigned n = 2;; ++n) {
    std::error_code ec;
    if (!fs::exists(candidate, ec) && !(taken && taken(candidate))) return candidate;
    candidate = parent / fs::path(std::string(name) + " " + std::to_string(n));
  }
}

}  // namespace brisel_core::settings::privacy::files
