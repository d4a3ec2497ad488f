#include "audio/diarization/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "crypto/random.h"

namespace app_lib::audio::diarization {

namespace {

std::string system_reason(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

std::expected<std::shared_ptr<const ModelFile>, std::string> ModelFile::open(const std::filesystem::path& path) {
  std::shared_ptr<ModelFile> file(new ModelFile);
  file->path_ = path;
  file->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (file->fd_ < 0) return std::unexpected(system_reason(errno));
  struct stat info {};
  if (::fstat(file->fd_, &info) != 0) return std::unexpected(system_reason(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("it is not a file"));
  file->size_ = static_cast<std::uint64_t>(info.st_size);
  file->modified_ns_ = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  file->device_ = static_cast<std::uint64_t>(info.st_dev);
  file->inode_ = static_cast<std::uint64_t>(info.st_ino);
  // Read by position: the descriptor's own offset is left alone for whoever reads it next.
  brisel_core::crypto::Sha256 digest;
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file->fd_, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_reason(errno));
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += n;
  }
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

}  // namespace app_lib::audio::diarization
