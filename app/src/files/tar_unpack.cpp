#include "files/tar_unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace app_lib::tar_unpack {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kArchiveBlock = 64 * 1024;

// An archive name split into its parts; empty and "." parts dropped. None when the name is
// absolute or climbs with "..": such an entry would land outside the folder it is unpacked in.
std::optional<std::vector<std::string>> name_parts(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= name.size()) {
    const std::size_t slash = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, slash - at);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = slash + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

fs::path join_parts(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path out = root;
  for (const auto& part : parts) out /= part;
  return out;
}

// Whether a symbolic link of the entry `entry_parts` with `target` resolves, by its text alone,
// to a place inside the unpacking folder.
bool link_stays_inside(const std::vector<std::string>& entry_parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::ptrdiff_t depth = static_cast<std::ptrdiff_t>(entry_parts.size()) - 1;  // the link's folder
  std::size_t at = 0;
  while (at <= target.size()) {
    const std::size_t slash = std::min(target.find('/', at), target.size());
    const std::string_view part = target.substr(at, slash - at);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    at = slash + 1;
  }
  return true;
}

struct ArchiveReader {
  archive* handle = archive_read_new();
  ~ArchiveReader() { archive_read_free(handle); }
};
struct DiskWriter {
  archive* handle = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(handle); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

// The bytes an unpacking has read so far, against its bound.
struct Budget {
  std::uint64_t total = 0;
  std::uint64_t max_total = 0;
  bool take(std::uint64_t bytes) {
    total += bytes;
    return max_total == 0 || total <= max_total;
  }
};

}  // namespace

std::expected<void, std::string> unpack(const fs::path& archive_file, const fs::path& root, const Options& options) {
  ArchiveReader reader;
  DiskWriter writer;
  if (!reader.handle || !writer.handle) return std::unexpected(options.unreadable_prefix + "out of memory");
  if (options.any_compression) {
    archive_read_support_filter_all(reader.handle);
  } else {
    archive_read_support_filter_bzip2(reader.handle);
  }
  archive_read_support_format_tar(reader.handle);
  // Names are made absolute below (the writer has no folder of its own but the process's working
  // folder), so the writer's own absolute-path refusal cannot apply; the name check stands for it.
  int flags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  if (options.keep_modes_and_times) flags |= ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME;
  archive_write_disk_set_options(writer.handle, flags);
  if (archive_read_open_filename(reader.handle, archive_file.c_str(), kArchiveBlock) != ARCHIVE_OK) {
    return std::unexpected(options.unreadable_prefix + archive_text(reader.handle));
  }
  Budget budget{0, options.max_total_bytes};
  const auto whole_too_large = [&] { return options.too_large("it holds more than " + std::to_string(options.max_total_bytes) + " bytes in all"); };
  for (std::uint64_t entries = 0;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.handle, &entry);
    if (next == ARCHIVE_EOF) break;
    if (next < ARCHIVE_WARN) return std::unexpected(options.unreadable_prefix + archive_text(reader.handle));
    if (options.max_entries != 0 && ++entries > options.max_entries) {
      return std::unexpected(options.too_large("it holds more than " + std::to_string(options.max_entries) + " entries"));
    }

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    if (name == "." || name == "./") continue;
    const auto parts = name_parts(name);
    if (!parts) return std::unexpected(options.outside(name, false));
    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (hardlink) {
      const auto target = name_parts(hardlink);
      if (!target) return std::unexpected(options.outside(name, true));
      archive_entry_copy_hardlink(entry, join_parts(root, *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*parts, target)) return std::unexpected(options.outside(name, true));
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(options.not_a_file(name));
    }
    // What the entry says it holds is checked before any of it is read.
    const std::uint64_t declared = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry))) : 0;
    if (options.max_total_bytes != 0 && declared > options.max_total_bytes - std::min(budget.total, options.max_total_bytes)) {
      return std::unexpected(whole_too_large());
    }

    std::optional<std::uint64_t> bound;  // the written entry's own
    if (!options.only.empty()) {
      const auto wanted = options.only.find(joined(*parts));
      if (wanted == options.only.end() || hardlink || type != AE_IFREG) {
        // Passed over: its bytes are read through, each counted.
        for (;;) {
          const void* block = nullptr;
          std::size_t size = 0;
          la_int64_t offset = 0;
          const int read = archive_read_data_block(reader.handle, &block, &size, &offset);
          if (read == ARCHIVE_EOF) break;
          if (read < ARCHIVE_WARN) return std::unexpected(options.unreadable_prefix + archive_text(reader.handle));
          if (!budget.take(size)) return std::unexpected(whole_too_large());
        }
        continue;
      }
      bound = wanted->second;
    }
    const fs::path target = join_parts(root, *parts);
    const auto entry_too_large = [&] {
      return options.too_large("its entry \"" + joined(*parts) + "\" holds more than " + std::to_string(*bound) + " bytes");
    };
    if (bound && declared > *bound) return std::unexpected(entry_too_large());
    archive_entry_copy_pathname(entry, target.c_str());

    if (archive_write_header(writer.handle, entry) < ARCHIVE_WARN) return std::unexpected(archive_text(writer.handle));
    // The entry being written goes as soon as a bound stops it.
    const auto stopped = [&](std::string why) -> std::expected<void, std::string> {
      std::error_code ec;
      if (type == AE_IFREG && !hardlink) fs::remove(target, ec);
      return std::unexpected(std::move(why));
    };
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int read = archive_read_data_block(reader.handle, &block, &size, &offset);
      if (read == ARCHIVE_EOF) break;
      if (read < ARCHIVE_WARN) return std::unexpected(options.unreadable_prefix + archive_text(reader.handle));
      // A sparse entry places its blocks at offsets of its own: its extent is what it would hold.
      if (bound && static_cast<std::uint64_t>(std::max<la_int64_t>(0, offset)) + size > *bound) return stopped(entry_too_large());
      if (!budget.take(size)) return stopped(whole_too_large());
      if (archive_write_data_block(writer.handle, block, size, offset) < ARCHIVE_WARN) return std::unexpected(archive_text(writer.handle));
    }
    if (archive_write_finish_entry(writer.handle) < ARCHIVE_WARN) return std::unexpected(archive_text(writer.handle));
  }
  if (archive_write_close(writer.handle) < ARCHIVE_WARN) return std::unexpected(archive_text(writer.handle));
  return {};
}

}  // namespace app_lib::tar_unpack
