#include "recording/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/random.h"

namespace brisel_core::recording::atomic_file {

std::expected<void, std::string> write_synced(const std::filesystem::path& temporary, std::string_view text) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto fail = [&](int error) -> std::expected<void, std::string> {
    ::unlink(temporary.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on the disk before the rename makes it the file: after a power cut the
  // name must not point at an empty file.
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  if (::close(fd) != 0) return fail(errno);
  return {};
}

std::expected<void, std::string> write_via(const std::filesystem::path& file, const std::filesystem::path& temporary,
                                           std::string_view text) {
  if (auto written = write_synced(temporary, text); !written) return written;
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(temporary.c_str());
    return std::unexpected(why);
  }
  return {};
}

std::filesystem::path unique_temporary_for(const std::filesystem::path& file) {
  return file.parent_path() / ("." + file.filename().string() + "." + crypto::random_hex(8) + ".tmp");
}

}  // namespace brisel_core::recording::atomic_file
