#include "retention/retention.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "audio/recording/recording_preferences.h"
#include "ipc/command_kit.h"
#include "recording/meeting_places.h"
#include "log/log.h"
#include "settings/privacy/erasure_run.h"
#include "settings/retention_sweep.h"
#include "database/state.h"

namespace app_lib::retention {
namespace {

namespace core = brisel_core::settings::retention;
using brisel_core::database::now_utc;

namespace fs = std::filesystem;

using AppStateArg = ipc::State<state::AppState>;

constexpr std::string_view kNoSuchMeeting = "Meeting not found";

std::expected<core::RetentionView, std::string> api_get_retention(AppStateArg state) {
  auto view = core::view(*state->pool());
  if (!view) return std::unexpected("Failed to load retention: " + view.error().display());
  return std::move(*view);
}

// Writes the given settings, applies them at once with a pass of the sweep, and answers the view.
std::expected<core::RetentionView, std::string> api_set_retention(AppStateArg state, shell::AppHandle& app, std::optional<std::string> audio,
                                                                  std::optional<std::string> text, std::optional<bool> delete_audio_after_outcome) {
  auto& pool = *state->pool();
  const Roots roots = recordings_roots(app);
  if (auto written = core::set_retention(pool, audio, text, delete_audio_after_outcome); !written) return std::unexpected(written.error());
  // The pass's own report is neither answered nor logged; the view shows what is left.
  const auto data = app.app_data_dir();
  if (auto swept = core::sweep(pool, roots, now_utc(), data ? *data : fs::path()); !swept) return std::unexpected(swept.error().display());
  auto view = core::view(pool);
  if (!view) return std::unexpected(view.error().display());
  return std::move(*view);
}

// What the given periods (each in place of the stored one) would delete now; nothing changes.
std::expected<core::RetentionImpact, std::string> api_preview_retention(AppStateArg state, std::optional<std::string> audio,
                                                                        std::optional<std::string> text) {
  auto& pool = *state->pool();
  core::RetentionSettings settings = core::load_settings(pool);
  for (auto [given, field] : {std::pair{&audio, &settings.audio}, std::pair{&text, &settings.text}}) {
    if (!*given) continue;
    const auto period = core::Period::parse(**given);
    if (!period) return std::unexpected("Unknown period: " + **given);
    *field = *period;
  }
  auto rows = core::rows(pool);
  if (!rows) return std::unexpected(rows.error().display());
  return core::impact(*rows, settings, now_utc());
}

// A hold answers ok only when it holds: an erasure or delete-everything under way decided which
// meetings it keeps when it began, so a hold asked meanwhile is refused (the look at RUNNING and
// the write are one step under its mutex), and a hold on a meeting that is not there says so.
std::expected<void, std::string> api_set_hold(AppStateArg state, std::string meeting_id, bool held) {
  brisel_core::database::DbResult<bool> done = false;
  const bool free = brisel_core::settings::privacy::erasure::RUNNING.take_if_free(
      [&] { done = core::set_hold(*state->pool(), meeting_id, held, now_utc()); });
  if (!free) return std::unexpected(std::string(brisel_core::settings::privacy::erasure::kWaitForErasure));
  if (!done) return std::unexpected("Failed to update the hold: " + done.error().display());
  if (!*done) return std::unexpected(std::string(kNoSuchMeeting));
  return {};
}

// Removes the audio files of every meeting that is not held, whatever its age; answers how many
// meetings lost at least one file. Everything else of the meetings stays, and so does the audio of
// a folder that a held meeting shares.
std::expected<std::uint64_t, std::string> api_free_up_audio(AppStateArg state, shell::AppHandle& app) {
  const Roots roots = recordings_roots(app);
  auto rows = core::rows(*state->pool());
  if (!rows) return std::unexpected(rows.error().display());
  const core::FolderUsers users(*rows);
  auto held_beside = [&](const core::Row& row) {
    const auto folder = row.folder();
    if (!folder) return false;
    const auto others = users.of(*folder, row.id, /*nested=*/false);
    return std::any_of(others.begin(), others.end(), [](const core::Row* other) { return other->held(); });
  };
  std::uint64_t freed = 0;
  const auto data = app.app_data_dir();
  const auto folders = core::folders_of(*rows);
  for (const auto& row : *rows) {
    if (row.held() || held_beside(row)) continue;
    // The held and per-source audio are the meeting's audio too.
    if (const auto folder = row.folder(); data && folder) (void)brisel_core::recording::meeting_places::remove_places_beside(*data, *folder, folders);
    if (core::delete_audio(row, roots) > 0) ++freed;
  }
  return freed;
}

std::expected<core::StorageView, std::string> api_get_storage(shell::AppHandle& app, AppStateArg state) {
  auto rows = core::rows(*state->pool());
  if (!rows) return std::unexpected(rows.error().display());
  const auto data = app.app_data_dir();
  return core::storage(*rows, data ? std::optional(*data) : std::nullopt);
}

}  // namespace

Roots recordings_roots(shell::AppHandle& app) {
  namespace prefs = audio::recording_preferences;
  Roots roots;
  // A folder that is the root or holds the program's data (one stored before such folders were
  // refused) bounds nothing: it would let every file there be read, written and deleted.
  auto add = [&](fs::path folder) {
    if (auto usable = prefs::check_recordings_folder(app, folder); !usable) {
      brisel_core::log::warn(kTarget, "Not using {} as a recordings folder: {}", folder.string(), usable.error());
      return;
    }
    roots.push_back(std::move(folder));
  };
  const fs::path default_folder = prefs::get_default_recordings_folder();
  add(default_folder);
  // The loader falls back to the defaults, whose folder is the default one already listed.
  if (auto saved = prefs::load_recording_preferences(app).save_folder; saved != default_folder) add(std::move(saved));
  return roots;
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_get_retention", Mode::Async, Area::Persistence, api_get_retention));
  table.add(ipc::command("api_set_retention", Mode::Async, Area::Persistence, api_set_retention, "audio", "text", "delete_audio_after_outcome"));
  table.add(ipc::command("api_preview_retention", Mode::Async, Area::Persistence, api_preview_retention, "audio", "text"));
  table.add(ipc::command("api_set_hold", Mode::Async, Area::Persistence, api_set_hold, "meeting_id", "held"));
  table.add(ipc::command("api_free_up_audio", Mode::Async, Area::Persistence, api_free_up_audio));
  table.add(ipc::command("api_get_storage", Mode::Async, Area::Persistence, api_get_storage));
}

}  // namespace app_lib::retention
