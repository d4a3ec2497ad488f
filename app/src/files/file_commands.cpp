#include "files/file_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <vector>

#include "files/file_access.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "privacy/user_writes.h"
#include "shell/store.h"

namespace app_lib::file_commands {
namespace {

namespace fs = std::filesystem;
constexpr auto kTarget = "app_lib";
constexpr auto kOwnFile = "the path is one of Brisel's own files (its database, settings, logs or models)";

std::expected<void, std::string> save_transcript(shell::AppHandle& app, std::string file_path, std::string content) {
  brisel_core::log::info(kTarget, "Saving a transcript file");
  const auto folders = file_access::allowed_folders(app);
  auto target = file_access::resolve_inside(file_path, folders);
  if (!target) return std::unexpected("Failed to write transcript: " + target.error());
  if (file_access::is_own_file(app, *target)) return std::unexpected(std::string("Failed to write transcript: ") + kOwnFile);
  const fs::path parent = target->parent_path();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(parent, ec))) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected("Failed to create directory: " + ec.message());
    // Checked again now the folders exist: a link put in their way meanwhile must not lead out.
    target = file_access::resolve_path_inside(*target, folders);
    if (!target) return std::unexpected("Failed to write transcript: " + target.error());
    if (file_access::is_own_file(app, *target)) return std::unexpected(std::string("Failed to write transcript: ") + kOwnFile);
  }
  // Through a temporary file and a rename: a link in the file's place is replaced, not followed.
  if (auto written = shell::write_file_atomically(*target, content); !written) {
    return std::unexpected("Failed to write transcript: " + written.error());
  }
  brisel_core::log::info(kTarget, "Transcript saved successfully");
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> read_audio_file(shell::AppHandle& app, std::string file_path) {
  auto failed = [](const std::string& why) { return std::unexpected("Failed to read audio file: " + why); };
  auto source = file_access::resolve_inside(file_path, file_access::allowed_folders(app));
  if (!source) return failed(source.error());
  // Not blocking on open (a pipe would wait for a writer) and not following a link put in place
  // after the check; the descriptor is then what is tested and read.
  const int fd = ::open(source->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return failed("the path is not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > kMaxAudioFileBytes) return failed("the file is larger than 16 MiB");
  std::vector<std::uint8_t> bytes(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::strerror(errno));
    if (n == 0) break;  // shorter than it was a moment ago
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  // Text the page sends, which may name anyone: refused while a removal runs, as the user's other writes are.
  table.add(ipc::command("save_transcript", Mode::Async, Area::Shell, privacy::refused_during_removal(&save_transcript), "file_path", "content"));
  table.add(ipc::command("read_audio_file", Mode::Sync, Area::Shell, read_audio_file, "file_path"));
}

}  // namespace app_lib::file_commands
