// The asset protocol: lets the pages show local files (recordings, above all) through
// asset://localhost/<percent-encoded absolute path>, for files inside the application data folder
// and single files allowed one by one (a recording kept in a recordings folder elsewhere). Byte
// ranges are served so that a player can seek.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace app_lib::shell {

class AppHandle;

// An open file, closed with the object unless handed on with `release`.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct AssetResponse {
  int status = 200;  // 200, 206, 403, 404 or 416
  std::string mime_type = "text/plain";
  // 200 and 206: the file and the bytes of it to send.
  FileHandle file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t file_size = 0;
  // 206 and 416: the "Content-Range" header value.
  std::optional<std::string> content_range;
  // Other statuses: a short explanation.
  std::string message;
};

// Files the pages may load although they lie outside the scope's folder, each allowed by name.
// Allowing lasts as long as the process. Safe to use from any thread.
class AllowedFiles {
 public:
  // Allows the regular file at `path`, resolved (links followed, ".." applied); fails, allowing
  // nothing, when it is not an absolute path to an existing regular file.
  std::expected<void, std::string> allow(const std::filesystem::path& path);
  // Whether the resolved path `resolved` was allowed.
  bool contains(const std::filesystem::path& resolved) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> files_;
};

// The application's list, made at first use: what the asset: scheme and the loopback media
// listener serve besides the data folder.
AllowedFiles& allowed_files(AppHandle& app);

// Answers one request. `url_path` is the path of the request's URL as it arrived (still
// percent-encoded); `scope` is the folder everything served must lie in ("$APPDATA/**"); `range`
// is the request's "Range" header, if any. The path is resolved (links followed, ".." applied)
// before it is checked, and the file opened is the one checked. A file `allowed` holds is served
// wherever it lies.
AssetResponse serve_asset(const std::filesystem::path& scope, std::string_view url_path, std::optional<std::string_view> range,
                          const AllowedFiles* allowed = nullptr);

// The byte range a "Range" header asks of a file of `size` bytes: [first, last], or nothing when
// the header is not one satisfiable single range of bytes; `unsatisfiable` tells the two apart.
struct ByteRange {
  std::uint64_t first;
  std::uint64_t last;
};
std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size, bool* unsatisfiable);

}  // namespace app_lib::shell
