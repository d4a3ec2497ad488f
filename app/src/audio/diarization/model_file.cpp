#include "audio/diarization/model_file.h"

#include <algorithm>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/diarization/models.h"
#include "crypto/random.h"

namespace app_lib::audio::diarization {

namespace {

std::string system_reason(int error) { return std::error_code(error, std::generic_category()).message(); }

// A descriptor closed when it goes out of scope; it moves, never copies.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int descriptor) : fd(descriptor) {}
  Descriptor(Descriptor&& other) noexcept : fd(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Opens a regular file for reading without waiting: a FIFO put at the path would block the open.
std::expected<Descriptor, std::string> open_regular(const std::filesystem::path& path, struct stat& info) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return std::unexpected(system_reason(errno));
  if (::fstat(file.fd, &info) != 0) return std::unexpected(system_reason(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("it is not a file"));
  return file;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<std::shared_ptr<const ModelFile>, ModelFile::Refusal> ModelFile::open(const std::filesystem::path& path) {
  std::shared_ptr<ModelFile> file(new ModelFile);
  file->path_ = path;
  struct stat info {};
  auto source = open_regular(path, info);
  if (!source) return std::unexpected(Refusal{source.error(), info.st_mode != 0 && !S_ISREG(info.st_mode)});
  file->modified_ns_ = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  file->device_ = static_cast<std::uint64_t>(info.st_dev);
  file->inode_ = static_cast<std::uint64_t>(info.st_ino);
  // The copy lives in memory: a file past the largest model a download may bring (a sparse file put
  // at the name, one that keeps growing) is no speaker model and is not read at all.
  const std::uint64_t largest = std::max(kEmbeddingModelMaxBytes, kSegmentationModelMaxBytes);
  if (static_cast<std::uint64_t>(info.st_size) > largest) {
    return std::unexpected(Refusal{"it is larger than any speaker model (" + std::to_string(info.st_size >> 20) + " MB)", true});
  }
  Descriptor copy{::memfd_create("speaker-model", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (copy.fd < 0) return std::unexpected(Refusal{system_reason(errno)});
  brisel_core::crypto::Sha256 digest;
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(source->fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Refusal{system_reason(errno)});
    if (n == 0) break;
    if (static_cast<std::uint64_t>(at + n) > largest) return std::unexpected(Refusal{"it grew past the size of any speaker model while it was read", true});
    if (!write_all(copy.fd, buffer.data(), static_cast<std::size_t>(n))) return std::unexpected(Refusal{system_reason(errno)});
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += n;
    file->size_ = static_cast<std::uint64_t>(at);
  }
  // From here on the copy is what it is: it cannot be written, cut or grown, and the seals
  // themselves cannot be lifted.
  if (::fcntl(copy.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return std::unexpected(Refusal{system_reason(errno)});
  file->fd_ = copy.release();
  file->sha256_ = digest.hex_digest();
  return std::shared_ptr<const ModelFile>(std::move(file));
}

ModelFile::~ModelFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool ModelFile::still_at_its_path() const {
  struct stat info {};
  return ::stat(path_.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_dev) == device_ &&
         static_cast<std::uint64_t>(info.st_ino) == inode_;
}

std::optional<std::string> read_kept_record(const std::filesystem::path& path, std::size_t limit) {
  struct stat info {};
  auto file = open_regular(path, info);
  if (!file || static_cast<std::uint64_t>(info.st_size) > limit) return std::nullopt;
  std::string text;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t n = ::read(file->fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace app_lib::audio::diarization
