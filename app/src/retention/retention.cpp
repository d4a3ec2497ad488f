#include "retention/retention.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "audio/recording/recording_preferences.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "platform/instance_lock.h"
#include "privacy/page_copies.h"
#include "retention/pass_time.h"
#include "settings/privacy/erasure_run.h"
#include "settings/retention_lock.h"
#include "settings/retention_set_aside.h"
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
// The pass ages meetings by the same vouched time as the daily one: a clock the daily pass
// refused deletes nothing here either.
std::expected<core::RetentionView, std::string> api_set_retention(AppStateArg state, shell::AppHandle& app, std::optional<std::string> audio,
                                                                  std::optional<std::string> text, std::optional<bool> delete_audio_after_outcome) {
  auto& pool = *state->pool();
  const Roots roots = recordings_roots(app);
  if (auto written = core::set_retention(pool, audio, text, delete_audio_after_outcome); !written) return std::unexpected(written.error());
  // The pass's own report is neither answered nor logged; the view shows what is left.
  if (auto swept = sweep_pass(app, pool, *clock_of(app), roots); !swept) return std::unexpected(swept.error().display());
  auto view = core::view(pool);
  if (!view) return std::unexpected(view.error().display());
  return std::move(*view);
}

// What the given periods (each in place of the stored one) would delete now, by the time the
// passes age meetings by; nothing changes.
std::expected<core::RetentionImpact, std::string> api_preview_retention(AppStateArg state, shell::AppHandle& app, std::optional<std::string> audio,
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
  const PassTime time = vouched_time(pool, *clock_of(app), Reading::Look);
  // As the sweep counts: a meeting whose time lies after the clock's is never due.
  std::erase_if(*rows, [&](const core::Row& row) { return row.start() > time.now || row.created_at > time.now; });
  return core::impact(*rows, settings, time.age_at ? std::min(*time.age_at, time.now) : time.now);
}

// A hold answers ok only when it holds. It waits (for a while) for the removal step on its meeting
// (settings/retention_lock.h), so no removal is still changing the meeting when it answers, and
// every later one reads it. An erasure or delete-everything under way decided which meetings it
// keeps when it began, so a hold asked meanwhile is refused (the look at RUNNING and the write
// are one step under its mutex), and a hold on a meeting that is not there says so.
std::expected<void, std::string> api_set_hold(AppStateArg state, shell::AppHandle& app, std::string meeting_id, bool held) {
  namespace erasure = brisel_core::settings::privacy::erasure;
  if (erasure::RUNNING.busy()) return std::unexpected(std::string(erasure::kWaitForErasure));
  const auto step = core::REMOVAL.hold(meeting_id, *clock_of(app), core::kHoldWait);
  if (!step) return std::unexpected(std::string(core::kHoldBusy));
  brisel_core::database::DbResult<bool> done = false;
  const bool free = erasure::RUNNING.take_if_free([&] { done = core::set_hold(*state->pool(), meeting_id, held, now_utc()); });
  if (!free) return std::unexpected(std::string(erasure::kWaitForErasure));
  if (!done) return std::unexpected("Failed to update the hold: " + done.error().display());
  if (!*done) return std::unexpected(std::string(kNoSuchMeeting));
  return {};
}

// Removes the audio of every meeting that is not held, whatever its age, wherever it lies (the
// folder's, the held and the per-source audio); answers how many meetings lost at least one file
// of their folder. Everything else of the meetings stays, and so does the audio of a folder that
// a held meeting shares. Each meeting's hold, and its folder's other meetings', is read within
// its removal step; its audio is set aside there and goes only when the run ends, unless the
// meeting is held by then (settings/retention_set_aside.h).
std::expected<std::uint64_t, std::string> api_free_up_audio(AppStateArg state, shell::AppHandle& app) {
  const Roots roots = recordings_roots(app);
  auto& pool = *state->pool();
  const auto data = app.app_data_dir();
  // What an earlier run could not settle (the end of the program, a failed read) is settled first.
  if (auto left = core::finish_left_aside(pool, data ? *data : fs::path(), left_aside_here()); !left) return std::unexpected(left.error().display());
  auto rows = core::rows(pool);
  if (!rows) return std::unexpected(rows.error().display());
  const core::FolderUsers users(*rows);
  const auto folders = core::folders_of(*rows);
  core::AudioRemovalRun run(pool, roots, data ? *data : fs::path());
  for (const auto& listed : *rows) {
    if (listed.held()) continue;
    const auto step = core::REMOVAL.removal(core::step_ids(listed, users));
    auto current = core::find_row(pool, listed.id);
    if (!current) return std::unexpected(current.error().display());
    if (!*current || (*current)->held()) continue;
    const core::Row& row = **current;
    bool held_beside = false;
    if (const auto folder = row.folder()) {
      for (const core::Row* other : users.of(*folder, row.id, /*nested=*/false)) {
        auto now_other = core::find_row(pool, other->id);
        if (!now_other) return std::unexpected(now_other.error().display());
        held_beside = held_beside || (*now_other && (*now_other)->held());
      }
    }
    if (held_beside) continue;
    (void)run.set_aside(row, folders);
  }
  return run.finish();
}

std::expected<core::StorageView, std::string> api_get_storage(shell::AppHandle& app, AppStateArg state) {
  auto rows = core::rows(*state->pool());
  if (!rows) return std::unexpected(rows.error().display());
  const auto data = app.app_data_dir();
  return core::storage(*rows, data ? std::optional(*data) : std::nullopt);
}

}  // namespace

brisel_core::database::DbResult<core::SweepReport> sweep_pass(shell::AppHandle& app, brisel_core::database::Pool& pool,
                                                              const brisel_core::sync::Clock& clock, const Roots& roots) {
  namespace page_copies = privacy::page_copies;
  const auto data = app.app_data_dir();
  const PassTime time = vouched_time(pool, clock, Reading::Pass);
  // Held from before the first meeting goes, so that the end of the program in the middle of the
  // pass still has the pages asked at the next start; let go when none went after all.
  std::string held;
  page_copies::Forget gone;
  std::optional<page_copies::ForgetAsked> asked;
  const core::SweepWatch watch{.may_delete = [&](const std::vector<std::string>& ids) { held = page_copies::hold_forget(app, false, ids); },
                               .deleted =
                                   [&](const std::string& id, const std::optional<std::string>& folder) {
                                     gone.meeting_ids.push_back(id);
                                     if (folder) gone.folders.push_back(*folder);
                                   },
                               // Asked once the rows are gone, not after the pass's clean-up (its
                               // checkpoint may wait seconds for a search's read): no window lists
                               // or opens them meanwhile.
                               .deletions_over =
                                   [&] {
                                     if (gone.meeting_ids.empty()) return page_copies::let_go(app, held);
                                     gone.held = std::move(held);
                                     asked.emplace(page_copies::ask_forget(app, std::move(gone)));
                                   }};
  auto report = core::sweep(pool, roots, time.now, data ? *data : fs::path(), time.age_at, left_aside_here(), watch);
  // Pages that do not answer in time are asked again until they do, also at later starts.
  if (asked) (void)asked->wait();
  return report;
}

core::LeftAside left_aside_here() { return platform::instance_lock::running_without_lock() ? core::LeftAside::Leave : core::LeftAside::Settle; }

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
