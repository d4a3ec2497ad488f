#include "audio/import/import_inbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "recording/atomic_file.h"
#include "recording_session/recording_health.h"
#include "settings/privacy/erasure_run.h"
#include "shell/handed_once.h"
#include "text/path_text.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace app_lib::import_inbox {
namespace {

namespace fs = std::filesystem;
using brisel_core::text::decode_at;
using brisel_core::text::is_valid_utf8;

constexpr auto kTarget = "app_lib::import_inbox";
constexpr auto kInboxFolder = "import-inbox";

constexpr std::array<std::string_view, 20> kMediaExtensions = {"flac", "opus", "aiff", "webm", "mp4", "m4a", "m4b", "mov", "3gp", "wav",
                                                               "mp3",  "ogg",  "oga",  "aac",  "aif", "caf", "amr", "3ga", "mkv", "wma"};
constexpr std::array<std::string_view, 3> kTranscriptExtensions = {"srt", "vtt", "txt"};

// The copy most recently taken in and not yet taken by the pages: the application's own, so that
// it goes with it.
struct PendingCopy : shell::HandedOnce<std::string> {};

PendingCopy& pending_copy(shell::AppHandle& app) { return *app.state().get_or_make<PendingCopy>(); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The local file a URL names: a "file" URL on this machine, its path percent-decoded and free of
// control characters (a decoded NUL would otherwise cut the path short).
std::optional<fs::path> local_file(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || brisel_core::text::ascii_lower(url.substr(0, colon)) != "file") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string host = brisel_core::text::ascii_lower(rest.substr(0, slash));
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = rest.substr(slash);
  }
  if (!rest.starts_with("/")) return std::nullopt;
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  auto decoded = percent_decode(rest);
  if (!decoded) return std::nullopt;
  auto path = brisel_core::text::path_from_text(*decoded);
  if (!path) return std::nullopt;
  return *path;
}

bool is_file_url(std::string_view url) {
  const size_t colon = url.find(':');
  return colon != std::string_view::npos && brisel_core::text::ascii_lower(url.substr(0, colon)) == "file";
}

// The pages are told the file was not taken in: why, when it is not that the file cannot be read.
void reject(shell::AppHandle& app, std::optional<std::string_view> why = std::nullopt) {
  app.emit("import-file-rejected", why ? nlohmann::json(std::string(*why)) : nlohmann::json(nullptr));
}

// The copy, one per file taken in (work of the application's link), ended once the pages are told. While an erasure or
// delete-everything runs (or is still to answer) no file is taken in: it empties the inbox, or
// takes the files naming the person, and a copy landing after that would stay beside its answer.
// The copy is handed over in the same step that finds no run, and only while it is still there
// (a run that began and ended during the copy took it when it named the person).
void take_in(shell::AppHandle& app, const fs::path& inbox, const fs::path& source) {
  namespace erasure = brisel_core::settings::privacy::erasure;
  if (!erasure::RUNNING.take_if_free([] {})) return reject(app, erasure::kWaitForErasure);
  auto copy = bring_in(inbox, source);
  if (!copy) {
    brisel_core::log::warn(kTarget, "Could not take in the opened file: {}", copy.error());
    return reject(app);
  }
  const std::string path = copy->string();
  bool handed = false;
  erasure::RUNNING.take_if_free([&] {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*copy, ec))) return;
    // In the slot before the event: a page that takes the file on the event finds it.
    set_pending(app, path);
    handed = true;
  });
  if (!handed) {
    std::error_code ec;
    fs::remove_all(copy->parent_path(), ec);
    return reject(app, erasure::kWaitForErasure);
  }
  brisel_core::log::info(kTarget, "File opened from another app, ready to import");
  app.emit("import-file-opened", path);
}

nlohmann::json import_take_pending_file(shell::AppHandle& app) {
  auto path = take_pending(app);
  return path ? nlohmann::json(std::move(*path)) : nlohmann::json(nullptr);
}

void import_discard_inbox_file(shell::AppHandle& app, std::string path) { discard_if_inbox(app, path); }

// `path` without "." parts and without repeated or trailing separators.
fs::path normal_form(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// An open file, closed when this goes.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Whether `path` lies inside `folder` by its parts and has no ".." part.
bool inside_by_parts(const fs::path& path, const fs::path& folder) {
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  auto p = path.begin();
  for (const auto& part : folder) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

}  // namespace

void handle_opened(shell::AppHandle& app, const std::vector<std::string>& urls) {
  bool any_file_url = false;
  for (const auto& url : urls) {
    any_file_url = any_file_url || is_file_url(url);
    auto source = local_file(url);
    if (!source) continue;
    const std::string name = source->filename().string();
    if (name.empty() || !is_valid_utf8(name) || !accepts_file_name(name)) continue;
    auto inbox = inbox_root(app);
    if (!inbox) return;
    // Through the application's link: a copy not yet started when the application ends is let
    // go, and the end waits for one under way, so none tells an application that has gone.
    if (!app.link().spawn_blocking([inbox = *inbox, source = *source](shell::AppHandle& app) { take_in(app, inbox, source); })) {
      brisel_core::log::warn(kTarget, "Could not take in the opened file: the application is ending");
    }
    return;
  }
  if (any_file_url) {
    brisel_core::log::warn(kTarget, "Opened a file Brisel cannot import; ignoring");
    reject(app);
  }
}

std::optional<fs::path> inbox_root(shell::AppHandle& app) {
  auto cache = app.app_cache_dir();
  if (!cache) return std::nullopt;
  return *cache / kInboxFolder;
}

bool accepts_file_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) return false;
  const std::string lower = brisel_core::text::ascii_lower(extension);
  return std::ranges::find(kMediaExtensions, lower) != kMediaExtensions.end() ||
         std::ranges::find(kTranscriptExtensions, lower) != kTranscriptExtensions.end();
}

std::string safe_file_name(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  for (size_t pos = 0; pos < name.size();) {
    size_t length = 0;
    const char32_t c = decode_at(name, pos, &length);
    const bool unsafe = c == U'/' || c == U'\\' || c == U':' || c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (unsafe) {
      replaced.push_back('_');
    } else {
      replaced.append(name.substr(pos, length));
    }
    pos += length;
  }
  std::string_view trimmed = brisel_core::text::trim_unicode_space(replaced);
  while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
  return trimmed.empty() ? std::string("import") : std::string(trimmed);
}

std::expected<fs::path, std::string> bring_in(const fs::path& inbox, const fs::path& source) {
  return bring_in(inbox, source, std::nullopt);
}

std::expected<fs::path, std::string> bring_in(const fs::path& inbox, const fs::path& source, std::optional<std::uint64_t> room) {
  std::string name = source.filename().string();
  if (name.empty() || !is_valid_utf8(name)) name = "import";
  // The descriptor is what is checked and read: a file swapped for a device after a check would
  // otherwise never end.
  FileDescriptor in{::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return std::unexpected(std::string(std::strerror(errno)));
  // Only a regular file (after links): a device or a pipe would never end or fill the disk.
  if (!S_ISREG(info.st_mode)) return std::unexpected(source.string() + " is not a regular file");
  std::error_code ec;
  const fs::path folder = inbox / brisel_core::text::new_uuid_v4();
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  if (!room) room = recording_health::free_bytes_at(folder);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  auto no_room = [&] {
    return std::unexpected("not enough free space to take in the file: it needs " + std::to_string(size) + " bytes, " + std::to_string(*room) +
                           " are free");
  };
  if (room && size > *room) return no_room();
  const std::string copy_name = safe_file_name(name);
  // Whole and on the disk before it has its name: the import reads the file by that name.
  auto copy = brisel_core::recording::atomic_file::PendingFile::create(folder, copy_name);
  if (!copy) return std::unexpected(copy.error().message());
  std::vector<char> buffer(1 << 20);
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // A file that grows while it is copied stops at the room there was.
    if (room && copied > *room) {
      return std::unexpected("not enough free space to take in the file: it outgrew the " + std::to_string(*room) + " bytes free");
    }
    if (auto wrote = copy->write(std::string_view(buffer.data(), static_cast<size_t>(n))); !wrote) return std::unexpected(wrote.error().message());
  }
  // The folder is this copy's own: only the one name.
  auto placed = copy->place([&](std::uint64_t n) { return n == 0 ? copy_name : std::string(); });
  if (!placed) return std::unexpected(placed.error().message());
  return *placed;
}

void set_pending(shell::AppHandle& app, std::string path) {
  pending_copy(app).put(std::move(path));
}

std::optional<std::string> take_pending(shell::AppHandle& app) {
  return pending_copy(app).take();
}

void discard_if_inbox(shell::AppHandle& app, std::string_view text) {
  auto inbox = inbox_root(app);
  if (!inbox) return;
  auto given = brisel_core::text::path_from_text(text);
  if (!given) return;
  for (const auto& part : *given) {
    if (part == "..") return;
  }
  // Compared in normal form: "<inbox>/./x" names a file directly in the inbox, whose parent is
  // the inbox itself, not a copy's folder.
  const fs::path root = normal_form(*inbox);
  const fs::path path = normal_form(*given);
  if (!inside_by_parts(path, root) || path == root) return;
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == root || !inside_by_parts(parent, root)) return;
  std::error_code ec;
  fs::remove_all(parent, ec);
}

void sweep(shell::AppHandle& app) {
  auto root = inbox_root(app);
  if (!root) return;
  std::error_code ec;
  fs::remove_all(*root, ec);
}

std::uint64_t remove_copies(shell::AppHandle& app, const std::function<bool(std::string_view name)>& which) {
  auto root = inbox_root(app);
  if (!root) return 0;
  std::uint64_t left = 0;
  std::error_code ec;
  // <inbox>/<uuid>/<the copy's name>: a copy's folder goes when a file in it is picked.
  for (fs::directory_iterator folder(*root, ec), end; !ec && folder != end; folder.increment(ec)) {
    bool picked = !which;
    std::error_code inner;
    for (fs::directory_iterator file(folder->path(), inner); !picked && !inner && file != end; file.increment(inner)) {
      picked = which(brisel_core::text::replace_invalid_utf8(file->path().filename().string()));
    }
    if (!picked) continue;
    pending_copy(app).drop_if([&](const std::string& path) { return fs::path(path).parent_path() == folder->path(); });
    std::error_code removed;
    fs::remove_all(folder->path(), removed);
    if (removed) {
      brisel_core::log::warn(kTarget, "A file opened with the program could not be removed from the import inbox: {}", removed.message());
      ++left;
    }
  }
  return left;
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("import_take_pending_file", Mode::Sync, Area::Shell, import_take_pending_file));
  table.add(ipc::command("import_discard_inbox_file", Mode::Sync, Area::Shell, import_discard_inbox_file, "path"));
}

}  // namespace app_lib::import_inbox
