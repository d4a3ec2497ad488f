#include "recording/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/random.h"

namespace brisel_core::recording::atomic_file {

namespace {

namespace fs = std::filesystem;

std::error_code last_error() { return {errno, std::generic_category()}; }

// A descriptor closed on every way out.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::error_code> sync_descriptor(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    // A file system that keeps no folder entries to flush (some network and memory ones) says so
    // with EINVAL: there is nothing more to wait for.
    if (errno == EINVAL) return {};
    return std::unexpected(last_error());
  }
  return {};
}

// Opens `name` below `folder` for reading only: flushing needs no write access, and a file put in
// place may be read-only. Never blocking: a name that is a FIFO (something else put in its place)
// would otherwise wait for a writer for ever; it has nothing to flush.
std::expected<void, std::error_code> sync_at(int folder, const fs::path& name, int flags) {
  Descriptor file(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags));
  if (file.fd < 0) return std::unexpected(last_error());
  return sync_descriptor(file.fd);
}

// The folder that holds `name` below `folder`, flushed.
std::expected<void, std::error_code> sync_folder_of(int folder, const fs::path& name) {
  const fs::path parent = name.parent_path();
  if (parent.empty()) {
    if (folder == AT_FDCWD) return sync_at(AT_FDCWD, ".", O_DIRECTORY);
    return sync_descriptor(folder);
  }
  return sync_at(folder, parent, O_DIRECTORY);
}

std::expected<void, std::error_code> rename_at(int from_folder, const fs::path& from, int to_folder, const fs::path& to, Replace replace) {
  if (replace == Replace::Allowed) {
    if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0) return std::unexpected(last_error());
    return {};
  }
  if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
  // A file system without the no-replace rename: the callers that ask for it are the only writers
  // of those names, so a look before the rename holds.
  struct stat seen {};
  if (::fstatat(to_folder, to.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(std::make_error_code(std::errc::file_exists));
  if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<void, std::string> write_temporary(const fs::path& temporary, std::string_view text) {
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
  if (::close(fd) != 0) return fail(errno);
  return {};
}

std::expected<void, std::error_code> put_in_place_at(int from_folder, const fs::path& from, int to_folder, const fs::path& to, Replace replace) {
  // The data first: a rename that reaches the disk before the blocks it names leaves, after a
  // power cut, an empty or short file under the name that was whole before.
  if (auto synced = sync_at(from_folder, from, O_NOFOLLOW); !synced) return synced;
  if (auto renamed = rename_at(from_folder, from, to_folder, to, replace); !renamed) return renamed;
  // Then the name: until the folder is flushed the rename may still be undone by a cut, and what
  // the new file replaces (an older file, the pieces it was made of) must stay until it cannot.
  return sync_folder_of(to_folder, to);
}

std::expected<void, std::error_code> put_in_place(const fs::path& from, const fs::path& to, Replace replace) {
  return put_in_place_at(AT_FDCWD, from, AT_FDCWD, to, replace);
}

std::expected<void, std::error_code> flush_in_place(const fs::path& file) {
  if (auto synced = sync_at(AT_FDCWD, file, O_NOFOLLOW); !synced) return synced;
  return sync_folder_of(AT_FDCWD, file);
}

std::expected<void, std::error_code> flush_folder(const fs::path& folder) { return sync_at(AT_FDCWD, folder, O_DIRECTORY); }

std::expected<void, std::error_code> flush_folder_at(int folder) { return sync_descriptor(folder); }

std::expected<void, std::error_code> copy_into_place(const fs::path& from, const fs::path& to) {
  const fs::path temporary = unique_temporary_for(to);
  std::error_code ec;
  fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    if (auto placed = put_in_place(temporary, to); !placed) ec = placed.error();
  }
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(ec);
  }
  return {};
}

std::expected<void, std::string> write_via(const fs::path& file, const fs::path& temporary, std::string_view text) {
  if (auto written = write_temporary(temporary, text); !written) return written;
  if (auto placed = put_in_place(temporary, file); !placed) {
    ::unlink(temporary.c_str());
    return std::unexpected(placed.error().message());
  }
  return {};
}

std::filesystem::path unique_temporary_for(const std::filesystem::path& file) {
  return file.parent_path() / ("." + file.filename().string() + "." + crypto::random_hex(8) + ".tmp");
}

}  // namespace brisel_core::recording::atomic_file
