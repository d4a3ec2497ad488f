#include "platform/open_path.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>

#include "platform/process.h"
#include "sync/process_state.h"

namespace app_lib::platform::open_path {
namespace {

std::mutex program_mutex;
std::optional<std::string> program;

template <typename T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
struct Free {
  void operator()(char* p) const { g_free(p); }
};

// Launches the default handler of `uri`; `unhandled` tells whether it failed for want of one.
std::expected<void, std::string> launch(const std::string& uri, bool& unhandled) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    unhandled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
    std::string reason = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(reason);
  }
  return {};
}

std::optional<std::string> opener_program() {
  std::lock_guard lock(program_mutex);
  return program;
}

// Tests put a program of their own in place of the desktop's opener; each is told when it leaves
// it so.
const bool kOpenerEnrolled = brisel_core::process_state::enrol({
    .name = "the program that opens paths",
    .read = [] {
      const auto v = opener_program();
      return v ? "\"" + *v + "\"" : std::string("(the desktop's)");
    },
    .save = [] { return [was = opener_program()] { set_opener_program(was); }; },
});

}  // namespace

void set_opener_program(std::optional<std::string> replacement) {
  std::lock_guard lock(program_mutex);
  program = std::move(replacement);
}

std::expected<void, std::string> open_path(const std::filesystem::path& path) {
  std::optional<std::string> opener;
  {
    std::lock_guard lock(program_mutex);
    opener = program;
  }
  if (opener) return process::spawn_detached({*opener, path.string()});
  std::unique_ptr<GFile, Unref<GFile>> file(g_file_new_for_path(path.c_str()));
  std::unique_ptr<char, Free> uri(g_file_get_uri(file.get()));
  bool unhandled = false;
  auto opened = launch(uri.get(), unhandled);
  if (opened || !unhandled) return opened;
  // GIO's own words ("No application is registered as handling this file") name neither what is
  // missing nor where the file is, which is all the user can go on without a file manager.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return std::unexpected("this computer has no file manager to show folders in. The folder is " + path.string());
  }
  return std::unexpected("no program on this computer opens files of this kind. The file is " + path.string());
}

std::expected<void, std::string> open_uri(const std::string& uri) {
  bool unhandled = false;
  return launch(uri, unhandled);
}

}  // namespace app_lib::platform::open_path
