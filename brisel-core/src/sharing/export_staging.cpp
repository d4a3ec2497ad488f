#include "sharing/export_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <functional>
#include <system_error>

#include "audio_files/audio_files.h"
#include "recording/atomic_file.h"
#include "sharing/export_docx.h"
#include "sharing/export_markdown.h"
#include "sharing/export_pdf.h"
#include "sharing/read.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace brisel_core::sharing::export_ {
namespace {

namespace fs = std::filesystem;

bool unsafe_in_file_name(char32_t c) {
  switch (c) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return c < 0x20 || (c >= 0x7F && c <= 0x9F);
  }
}

std::expected<std::string, std::string> render(const Doc& doc, std::string_view format, const Include& include) {
  if (format == "md") return markdown(doc, include);
  if (format == "docx") return docx(doc, include);
  if (format == "pdf") return pdf(doc, include);
  return std::unexpected("Unknown export format: " + std::string(format));
}

std::string os_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Writes all `size` bytes; 0, or the system's error number.
int write_all(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    done += static_cast<std::size_t>(wrote);
  }
  return 0;
}

// Written under a temporary name in the fresh folder and renamed, so no reader sees half a file.
std::expected<void, std::string> write_file(const fs::path& folder, const std::string& name, const std::string& bytes) {
  const fs::path partial = folder / ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  if (const int failure = write_all(fd, bytes.data(), bytes.size())) {
    ::close(fd);
    return std::unexpected(os_error_text(failure));
  }
  if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
  if (auto placed = recording::atomic_file::put_in_place(partial, folder / name); !placed) return std::unexpected(placed.error().message());
  return {};
}

// The meeting's audio file when the export asks for the recording; nothing when the meeting or its
// folder or audio is gone.
std::expected<std::optional<fs::path>, std::string> recording_of(database::Pool& pool, std::string_view meeting_id) {
  auto meeting = read::meeting_metadata(pool, meeting_id);
  if (!meeting) return std::unexpected(meeting.error().display());
  if (!*meeting || !(*meeting)->folder_path || (*meeting)->folder_path->empty()) return std::nullopt;
  auto audio = audio_files::find_audio_file(fs::path(*(*meeting)->folder_path));
  if (!audio) return std::nullopt;
  return std::optional(std::move(*audio));
}

// The name's stem and its extension after the last dot; a name whose only dot leads it (".notes")
// has no extension.
std::pair<std::string, std::optional<std::string>> split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// The names a delivery tries in turn: `name`, then "stem 2.ext", "stem 3.ext", ...
std::function<std::string(std::uint64_t)> free_names(const std::string& name) {
  return [name](std::uint64_t n) {
    if (n == 0) return name;
    const auto [stem, extension] = split_extension(name);
    const std::string suffix = " " + std::to_string(n + 1) + (extension ? "." + *extension : std::string());
    return fit_file_name(stem, suffix);
  };
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> export_session(database::Pool& pool, const fs::path& staging, std::string_view meeting_id,
                                                                std::string_view format, const Include& include, const sync::Clock& clock) {
  auto doc = load_doc(pool, meeting_id, include);
  if (!doc) return std::unexpected(doc.error());
  auto bytes = render(*doc, format, include);
  if (!bytes) return std::unexpected(bytes.error());

  clear_old_exports(staging, kStagedExportAge, clock.wall_now());
  const fs::path folder = staging / text::new_uuid_v4();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string name = fit_file_name(safe_file_name(doc->title), "." + std::string(format));
  if (auto written = write_file(folder, name, *bytes); !written) return std::unexpected(written.error());

  std::vector<fs::path> paths{folder / name};
  if (include.recording) {
    // A failed read leaves the staged file to the next clean-up.
    auto audio = recording_of(pool, meeting_id);
    if (!audio) return std::unexpected(audio.error());
    if (*audio) paths.push_back(std::move(**audio));
  }
  return paths;
}

std::string safe_file_name(std::string_view title) {
  std::string replaced;
  replaced.reserve(title.size());
  for (std::size_t pos = 0; pos < title.size();) {
    std::size_t length = 0;
    const char32_t c = text::decode_at(title, pos, &length);
    if (unsafe_in_file_name(c)) {
      replaced += '-';
    } else {
      replaced.append(title.substr(pos, length));
    }
    pos += length;
  }
  std::string_view name = text::trim_unicode_space(replaced);
  // Dots come off after the white space; spaces they uncover stay.
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::string(kUntitled);
  return std::string(text::first_chars(name, 120));
}

std::string fit_file_name(std::string_view stem, std::string_view suffix) {
  const std::size_t room = suffix.size() < kMaxFileNameBytes ? kMaxFileNameBytes - suffix.size() : 0;
  std::size_t cut = 0;
  while (cut < stem.size()) {
    std::size_t length = text::utf8_sequence_length(stem, cut);
    if (length == 0) length = 1;  // a stray byte is one byte of the name
    if (cut + length > room) break;
    cut += length;
  }
  return std::string(stem.substr(0, cut)) + std::string(suffix);
}

std::optional<std::string> final_component(std::string_view path) {
  std::optional<std::string_view> last;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (!part.empty() && part != ".") last = part;
  }
  if (!last || *last == "..") return std::nullopt;
  return std::string(*last);
}

std::expected<fs::path, std::string> copy_to_free_name(const fs::path& folder, const fs::path& source, const std::string& name) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(os_error_text(errno));
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{in};
  struct stat info {};
  if (::fstat(in, &info) != 0) return std::unexpected(os_error_text(errno));
  // Written beside its names and given the first free one only once it is whole and on the disk:
  // a copy cut short never lies under a name the user opens.
  auto pending = recording::atomic_file::PendingFile::create(folder, name, info.st_mode & 0777);
  if (!pending) return std::unexpected(pending.error().message());
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(os_error_text(errno));
    if (got == 0) break;
    if (auto wrote = pending->write(std::string_view(buffer, static_cast<std::size_t>(got))); !wrote) return std::unexpected(wrote.error().message());
  }
  auto placed = pending->place(free_names(name));
  if (!placed) return std::unexpected(placed.error().message());
  return *placed;
}

void clear_old_exports(const fs::path& folder, std::chrono::seconds max_age, sync::WallTime now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<fs::path> old;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat info {};
    // The entry itself, not what a link points at: only real sub-folders are ever removed.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    const sync::WallTime modified{std::chrono::duration_cast<sync::WallTime::duration>(since_epoch)};
    // A time in the future cannot be trusted, so such a folder counts as old.
    if (modified > now || now - modified >= max_age) old.push_back(it->path());
  }
  for (const auto& path : old) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

}  // namespace brisel_core::sharing::export_
