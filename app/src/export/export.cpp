#include "export/export.h"

#include <glib.h>

#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "ipc/command_kit.h"
#include "sharing/export.h"
#include "sharing/export_markdown.h"
#include "sharing/export_staging.h"
#include "database/state.h"
#include "sync/meeting_work.h"
#include "text/path_text.h"
#include "text/unicode.h"

namespace app_lib::export_ {
namespace {

namespace fs = std::filesystem;
namespace sharing = brisel_core::sharing::export_;
using AppStateArg = ipc::State<state::AppState>;

constexpr std::string_view kUnknownPath = "unknown path";
constexpr std::string_view kNotExported = "Only exported files can be delivered";
constexpr std::string_view kNotStaged = "The exported file is not on disk";
constexpr std::string_view kUnnamable = "The recording's file name cannot be shown: rename it in the meeting folder and export again";

// The files this run's exports handed to the pages, resolved. Delivery copies nothing else: the
// pages name paths, and a page must not be able to copy any file the user can read into Downloads.
struct HandedOut {
  std::mutex mutex;
  std::unordered_set<std::string> paths;

  static std::shared_ptr<HandedOut> of(shell::AppHandle& app) {
    if (auto registry = app.state().get<HandedOut>()) return registry;
    // Two first exports may race here; the first registration stands and both use it.
    (void)app.state().manage(std::make_shared<HandedOut>());
    return app.state().get<HandedOut>();
  }
};

// Links and ".." resolved, so one file has one spelling; a file since removed keeps its place.
std::optional<std::string> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return real.string();
}

const ExportSeams& seams(shell::AppHandle& app) {
  static const ExportSeams defaults = ExportSeams::defaults();
  if (auto registered = app.state().get<ExportSeams>()) return *registered;
  return defaults;
}

std::string path_text(const fs::path& path) { return brisel_core::text::replace_invalid_utf8(path.string()); }

std::expected<std::vector<std::string>, std::string> api_export_session(shell::AppHandle& app, AppStateArg state, std::string meeting_id,
                                                                        std::string format, sharing::Include include) {
  auto staging = exports_dir(app);
  if (!staging) return std::unexpected(staging.error());
  const ExportSeams& s = seams(app);
  auto paths = [&] {
    // Read and staged under the meeting's write: an erasure either comes first, or finds the
    // staged file when it empties the staging folder.
    const brisel_core::sync::meeting_work::Write gate(meeting_id, nullptr);
    return sharing::export_session(*state->pool(), *staging, meeting_id, format, include, *s.clock);
  }();
  if (!paths) return std::unexpected(paths.error());
  // The pages name files by these texts: each must name the file itself. The document's name is
  // valid text by then; an audio file whose own name is not cannot be handed out.
  std::vector<std::string> texts;
  for (const auto& path : *paths) {
    texts.push_back(path_text(path));
    std::error_code ec;
    if (texts.back() == path.string() && fs::is_regular_file(path, ec)) continue;
    return std::unexpected(std::string(texts.size() == 1 ? kNotStaged : kUnnamable));
  }
  auto registry = HandedOut::of(app);
  std::lock_guard lock(registry->mutex);
  for (const auto& path : *paths) {
    if (auto real = resolved(path)) registry->paths.insert(std::move(*real));
  }
  return texts;
}

std::expected<std::string, std::string> api_export_email(AppStateArg state, std::string meeting_id) {
  // The recap never carries the transcript, whatever the pages would like.
  const sharing::Include include{.outcome = true, .transcript = false, .speakers = true, .recording = false};
  auto doc = sharing::load_doc(*state->pool(), meeting_id, include);
  if (!doc) return std::unexpected(doc.error());
  return sharing::mailto(*doc);
}

std::expected<std::vector<std::string>, std::string> export_deliver(shell::AppHandle& app, std::vector<std::string> files) {
  auto downloads = seams(app).downloads_dir();
  if (!downloads) return std::unexpected(std::string(kUnknownPath));

  // Every path is checked before the first copy, so a refused list copies nothing.
  std::vector<std::pair<fs::path, std::string>> deliveries;  // source, name
  {
    auto registry = HandedOut::of(app);
    std::lock_guard lock(registry->mutex);
    for (const auto& file : files) {
      auto name = sharing::final_component(file);
      if (!name) return std::unexpected(std::string("Bad file name"));
      auto path = brisel_core::text::path_from_text(file);
      const auto real = path ? resolved(*path) : std::nullopt;
      if (!real || !registry->paths.contains(*real)) return std::unexpected(std::string(kNotExported));
      // The file compared is the file copied, whatever the page's spelling points at later.
      deliveries.push_back({fs::path(*real), std::move(*name)});
    }
  }

  std::vector<std::string> copies;
  for (const auto& [source, name] : deliveries) {
    auto copied = sharing::copy_to_free_name(*downloads, source, name);
    if (!copied) return std::unexpected(copied.error());
    copies.push_back(path_text(*copied));
  }
  return copies;
}

}  // namespace

ExportSeams ExportSeams::defaults() {
  return ExportSeams{
      .clock = brisel_core::sync::system_clock(),
      .downloads_dir = []() -> std::expected<fs::path, std::string> {
        if (const gchar* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder && *folder) return fs::path(folder);
        // A fresh account or a minimal desktop names no Downloads folder: the usual one in the
        // home folder, made when missing.
        const gchar* home = g_getenv("HOME");
        if (!home || !*home) home = g_get_home_dir();
        if (!home || !*home) return std::unexpected(std::string(kUnknownPath));
        const fs::path folder = fs::path(home) / "Downloads";
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (!fs::is_directory(folder, ec)) return std::unexpected(std::string(kUnknownPath));
        return folder;
      },
  };
}

std::expected<fs::path, std::string> exports_dir(shell::AppHandle& app) {
  auto cache = app.app_cache_dir();
  if (!cache) return std::unexpected(std::string(kUnknownPath));
  return *cache / "exports";
}

std::uint64_t clear_staged_exports(shell::AppHandle& app) {
  auto staging = exports_dir(app);
  if (!staging) return 0;
  std::uint64_t left = 0;
  std::error_code ec;
  for (fs::directory_iterator it(*staging, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    std::error_code there;
    if (fs::exists(fs::symlink_status(it->path(), there))) ++left;
  }
  return left;
}

void clear_old_staged_exports(shell::AppHandle& app, std::chrono::seconds max_age) {
  auto staging = exports_dir(app);
  if (!staging) return;
  sharing::clear_old_exports(*staging, max_age, seams(app).clock->wall_now());
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_export_session", Mode::Async, Area::Sharing, api_export_session, "meeting_id", "format", "include"));
  table.add(ipc::command("api_export_email", Mode::Async, Area::Sharing, api_export_email, "meeting_id"));
  table.add(ipc::command("export_deliver", Mode::Async, Area::Sharing, export_deliver, "files"));
}

}  // namespace app_lib::export_
