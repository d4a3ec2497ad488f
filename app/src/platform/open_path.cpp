#include "platform/open_path.h"

#include <gio/gio.h>

#include <memory>
#include <mutex>

#include "platform/process.h"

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
  return open_uri(uri.get());
}

std::expected<void, std::string> open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string reason = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected(reason);
  }
  return {};
}

}  // namespace app_lib::platform::open_path
