/*
 * Answers requests for local files by turning a URL path into an open file descriptor plus the
 * range of bytes to send. serve_asset() decodes the path, resolves it, checks it against the scope
 * folder and the AllowedFiles list, opens it, and checks again the path the kernel reports for the
 * descriptor. Only then does it read the size and apply parse_range(). Refusals carry a status and
 * a message but no file, and a descriptor opened before a refusal is closed by FileHandle.
 */
#include "shell/asset_protocol.h"

#include "shell/app_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <system_error>

#include "log/log.h"
#include "text/path_text.h"
#include "text/unicode.h"

namespace app_lib::shell {
namespace fs = std::filesystem;
namespace {

constexpr auto kAssetProtocolTarget = "app_lib::shell::asset_protocol";

// Strict decoding: one malformed escape rejects the whole text instead of being passed through.
// "%2Fhome" becomes "/home"; "+" is left as it is.
std::optional<std::string> percent_decode_checked(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Two digits must follow the percent sign, so a text ending in "%4" is refused here before the
    // parser could read past its end.
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // The parser stops at the first character that is no hex digit, so "%4g" yields 4 without an
    // error; comparing the end pointer catches it.
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

AssetResponse refusal(int status, std::string message) {
  AssetResponse response;
  response.status = status;
  response.message = std::move(message);
  return response;
}

AssetResponse forbidden(const std::string& shown_path) {
  brisel_core::log::error(kAssetProtocolTarget, "asset protocol not configured to allow the path: {}", shown_path);
  return refusal(403, "asset protocol not configured to allow the path: " + shown_path);
}

std::string mime_type_of(const fs::path& path) {
  static const std::array<std::pair<std::string_view, std::string_view>, 20> kTypes = {{
      {".wav", "audio/wav"},       {".mp3", "audio/mpeg"},       {".m4a", "audio/mp4"},  {".aac", "audio/aac"},
      {".ogg", "audio/ogg"},       {".opus", "audio/ogg"},       {".flac", "audio/flac"}, {".webm", "video/webm"},
      {".mp4", "video/mp4"},       {".mov", "video/quicktime"},  {".png", "image/png"},   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".gif", "image/gif"},        {".svg", "image/svg+xml"}, {".webp", "image/webp"},
      {".json", "application/json"}, {".md", "text/markdown"},   {".txt", "text/plain"},  {".pdf", "application/pdf"},
  }};
  // Lower-cased first, so "TAKE.WAV" matches ".wav". The table is searched in order and an
  // unlisted extension falls to the generic binary type.
  const std::string extension = brisel_core::text::ascii_lower(path.extension().string());
  for (const auto& [ext, type] : kTypes) {
    if (extension == ext) return std::string(type);
  }
  return "application/octet-stream";
}

// The real path of an open file, read back from the kernel.
std::optional<fs::path> path_of_open_file(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return real;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before the new one is taken over, and release() leaves the
    // source at -1, so each descriptor has one owner to close it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// An empty result with unsatisfiable false means the header is ignored and the whole file sent;
// with true, the caller answers 416. For 1000 bytes, "bytes=900-5000" gives 900 to 999,
// "bytes=-200" gives 800 to 999, and "bytes=1000-" is unsatisfiable.
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size, bool* unsatisfiable) {
  *unsatisfiable = false;
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  std::string_view spec = header.substr(kUnit.size());
  // Several ranges are answered with the whole file, which the standard allows.
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  const std::string_view first_text = spec.substr(0, dash);
  const std::string_view last_text = spec.substr(dash + 1);
  if (first_text.empty()) {
    // "-N": the last N bytes.
    auto suffix = number(last_text);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) {
      *unsatisfiable = true;
      return std::nullopt;
    }
    // Asking for more than the file holds means all of it; without the clamp the unsigned
    // subtraction below would wrap.
    const std::uint64_t n = std::min(*suffix, size);
    return ByteRange{size - n, size - 1};
  }
  auto first = number(first_text);
  if (!first) return std::nullopt;
  // An empty file has no last byte, and size - 1 would wrap to a huge number. The 0 used instead
  // is not returned, because any first position then fails the check against size.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    auto given = number(last_text);
    // A reversed range such as "500-200" is treated as malformed, not as unsatisfiable, so it
    // leads to the whole file.
    if (!given || *given < *first) return std::nullopt;
    last = std::min(*given, last);
  }
  if (*first >= size) {
    *unsatisfiable = true;
    return std::nullopt;
  }
  return ByteRange{*first, last};
}

std::expected<void, std::string> AllowedFiles::allow(const fs::path& path) {
  if (!path.is_absolute()) return std::unexpected("not an absolute path: " + path.string());
  std::error_code ec;
  // Unlike weakly_canonical, this fails when the path does not exist. The resolved form is what
  // gets stored, because serve_asset() looks files up by their resolved path.
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(path.string() + ": " + ec.message());
  if (!fs::is_regular_file(resolved, ec)) return std::unexpected("not a file: " + path.string());
  std::lock_guard lock(mutex_);
  files_.insert(resolved);
  return {};
}

// Compares exact paths without resolving anything, so a caller passing a link or a path with ".."
// gets false.
bool AllowedFiles::contains(const fs::path& resolved) const {
  std::lock_guard lock(mutex_);
  return files_.contains(resolved);
}

AllowedFiles& allowed_files(AppHandle& app) {
  if (auto found = app.state().get<AllowedFiles>()) return *found;
  // Of two first uses at once, one registration wins and both answer its list.
  (void)app.state().manage(std::make_shared<AllowedFiles>());
  return *app.state().get<AllowedFiles>();
}

AssetResponse serve_asset(const fs::path& scope, std::string_view url_path, std::optional<std::string_view> range,
                          const AllowedFiles* allowed) {
  auto decoded = percent_decode_checked(url_path);
  if (!decoded) return refusal(403, "the path cannot be decoded");
  // "asset://localhost/%2Fhome%2F..." arrives as "//home/..."; "asset://localhost/home/..." as "/home/...".
  std::string_view text = *decoded;
  if (text.starts_with("//")) text.remove_prefix(1);
  auto requested = brisel_core::text::path_from_text(text);
  if (!requested || !requested->is_absolute()) return refusal(403, "the path cannot be decoded");

  std::error_code ec;
  const fs::path root = fs::weakly_canonical(scope, ec);
  // When the scope folder cannot be resolved, nothing is permitted by location and just the
  // allowed list can let a file through.
  const bool have_root = !ec;
  const auto permitted = [&](const fs::path& path) {
    return (have_root && brisel_core::text::is_strictly_inside(path, root)) || (allowed && allowed->contains(path));
  };
  // Links in the part that exists are followed and ".." applied before the check.
  const fs::path resolved = fs::weakly_canonical(*requested, ec);
  if (ec || !permitted(resolved)) return forbidden(requested->string());

  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. Both are refused further down as
  // not being regular files, and the flag is cleared again for the file that is served.
  FileHandle file(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return refusal(404, "not found");
    return refusal(403, "the file cannot be read");
  }
  // What was opened is checked again: a link swapped in after the first check is caught here.
  auto real = path_of_open_file(file.get());
  if (!real || !permitted(*real)) return forbidden(requested->string());
  struct stat info {};
  // Asks the descriptor, not the path, so type and size belong to the very file that was opened.
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return refusal(404, "not found");
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);

  AssetResponse response;
  response.mime_type = mime_type_of(*real);
  response.file_size = static_cast<std::uint64_t>(info.st_size);
  // The whole file with status 200 is the default; a range header that is malformed or lists
  // several ranges leaves it in place.
  response.length = response.file_size;
  if (range) {
    bool unsatisfiable = false;
    if (auto bytes = parse_range(*range, response.file_size, &unsatisfiable)) {
      response.status = 206;
      response.offset = bytes->first;
      // Both ends are inclusive, hence the added 1: bytes 900 to 999 are 100 bytes.
      response.length = bytes->last - bytes->first + 1;
      response.content_range = "bytes " + std::to_string(bytes->first) + "-" + std::to_string(bytes->last) + "/" +
                               std::to_string(response.file_size);
    } else if (unsatisfiable) {
      AssetResponse refused = refusal(416, "range not satisfiable");
      refused.content_range = "bytes */" + std::to_string(response.file_size);
      return refused;
    }
  }
  // Ownership of the descriptor passes to the response. Its read position has not been moved, so
  // the sender has to apply offset itself.
  response.file = std::move(file);
  return response;
}

}  // namespace app_lib::shell
