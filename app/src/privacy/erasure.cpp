#include "privacy/erasure.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <algorithm>
#include <vector>

#include "api/session_commands.h"
#include "audio/import/import.h"
#include "audio/recording/save_wait.h"
#include "console_utils/console_utils.h"
#include "database/kept_copies_removal.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "meeting_markdown/meeting_markdown.h"
#include "privacy/after_removal.h"
#include "privacy/notices.h"
#include "privacy/page_copies.h"
#include "record_flow/cloud_process.h"
#include "retention/retention.h"
#include "settings/privacy/erasure.h"
#include "settings/privacy/erasure_receipts.h"
#include "settings/privacy/erasure_run.h"
#include "settings/privacy/files.h"
#include "database/state.h"

namespace app_lib::privacy::erasure {
namespace {

namespace core = brisel_core::settings::privacy::erasure;

using AppStateArg = ipc::State<state::AppState>;

constexpr std::string_view kTarget = "app_lib::privacy::erasure";
constexpr std::string_view kWaitForRecordingOrImport = "Wait until the recording or import in progress ends.";

// Where the person speaks or is named; reads only.
std::expected<core::SearchResult, std::string> api_erasure_search(AppStateArg state, std::string query) {
  return core::search(*state->pool(), query);
}

// Every receipt, newest first.
std::expected<nlohmann::json, std::string> api_list_erasure_receipts(AppStateArg state) {
  auto receipts = core::list_receipts(*state->pool());
  if (!receipts) return std::unexpected("Failed to load receipts: " + receipts.error().display());
  return nlohmann::json::parse(core::receipts_json(*receipts));
}

nlohmann::json receipt_json(const core::ErasureReceipt& receipt) {
  std::string out;
  receipt.write_json(out);
  return nlohmann::json::parse(out);
}

// After the run, with RUNNING let go: the Markdown of every rewritten meeting follows its rows, and
// every blanked or stopped outcome is written anew. A run in which some meetings failed still brings the
// meetings it did handle into line before its error is answered.
// The data folder's log files keep what earlier runs wrote about the person's meetings: their
// lines lose the name too. Done last, so that the lines of the run and its follow-up are in.
void scrub_logs(shell::AppHandle& app, std::string_view query) {
  const auto data = app.app_data_dir();
  const auto needle = brisel_core::settings::privacy::matching::Needle::create(query);
  if (!data || !needle) return;
  brisel_core::settings::privacy::files::LogScrub scrubbed;
  brisel_core::log::with_files_closed([&] {
    scrubbed = brisel_core::settings::privacy::files::scrub_log_folder(console_utils::console_utils::log_file(*data).parent_path(), *needle);
  });
  for (const auto& failure : scrubbed.failures) brisel_core::log::warn(kTarget, "erasure: a log file was not scrubbed: {}", failure);
}

// The copies of the database that start-up keeps beside it hold the person as they were, and in
// records an erasure changes rather than deletes: every routine copy goes. The copy of a library
// that failed to open may be the user's only one: it is never deleted here, and one that still
// holds the name is counted among the folders left and leaves the request unfinished. Its bytes
// are searched as they are, word bounds aside: a database file's columns touch
// ("…2379Sync with Ingrid Solberg2026-12-28…"), and a copy that failed to open cannot be read
// through SQLite. Answers how many kept copies still hold the name.
std::int64_t handle_database_copies(shell::AppHandle& app, std::string_view query) {
  namespace matching = brisel_core::settings::privacy::matching;
  const auto data = app.app_data_dir();
  const auto needle = matching::Needle::create(query);
  if (!data || !needle) return 0;
  // A needle character folds from at most four bytes, and white space between the words may run long.
  const std::size_t overlap = std::max<std::size_t>(4096, needle->chars().size() * 16);
  const auto left = brisel_core::database::kept_copies::remove_routine_copies(
      *data, /*damaged_too=*/false, [&](std::string_view window) { return matching::contains_anywhere(window, *needle); }, overlap);
  for (const auto& failure : left.failures) brisel_core::log::warn(kTarget, "erasure: a copy of the database was not removed: {}", failure);
  if (left.damaged_holding > 0) {
    brisel_core::log::warn(kTarget, "erasure: {} copy(ies) of a database that failed to open still hold the name", left.damaged_holding);
  }
  return static_cast<std::int64_t>(left.damaged_holding);
}

// What had to stay counts among the folders left, and the request is then not finished.
void count_left(brisel_core::database::Pool& pool, const std::string& receipt_id, std::int64_t left) {
  if (left == 0 || receipt_id.empty()) return;
  auto connection = pool.acquire();
  if (!connection) {
    brisel_core::log::warn(kTarget, "erasure: what was left was not counted: {}", connection.error().display());
    return;
  }
  auto counted = (*connection)->execute("UPDATE erasure_receipts SET folders_left = folders_left + ?, complete = 0 WHERE id = ?", {left, receipt_id});
  if (!counted) brisel_core::log::warn(kTarget, "erasure: what was left was not counted: {}", counted.error().display());
}

ipc::Reply follow_up(shell::AppHandle& app, state::AppState& state, std::string_view query, std::expected<core::RunResult, core::RunError> run,
                     const std::string& held) {
  const std::vector<std::string>& folders = run ? run->folder_list : run.error().folder_list;
  const std::vector<std::string>& outcomes = run ? run->outcome_list : run.error().outcome_list;
  const std::string receipt_id = run ? run->receipt.id : run.error().receipt_id;
  auto& pool = *state.pool();
  for (const auto& id : folders) brisel_core::meeting_markdown::regenerate_meeting_markdown(pool, id);
  std::int64_t queued = 0;
  std::int64_t blanked = 0;
  for (const auto& id : outcomes) {
    if (auto started = api::session_commands::api_write_outcome(app, state, id, std::nullopt); started) {
      ++queued;
    } else {
      ++blanked;
      brisel_core::log::warn(kTarget, "erasure: outcome of {} not rewritten, left blank: {}", id, started.error());
    }
  }
  // Outcomes the erasure stopped mid-way are written again from what is left; they were never
  // blanked, so the receipt does not count them.
  for (const auto& id : run ? run->restart_list : run.error().restart_list) {
    if (auto started = api::session_commands::api_write_outcome(app, state, id, std::nullopt); !started) {
      brisel_core::log::warn(kTarget, "erasure: the outcome of {} that was being written is not written again: {}", id, started.error());
    }
  }
  if (!outcomes.empty() && !receipt_id.empty()) {
    auto connection = pool.acquire();
    if (!connection) return ipc::fail("Failed to save the receipt: " + connection.error().display());
    auto stored = (*connection)->execute("UPDATE erasure_receipts SET outcomes_queued = ?, outcomes_blanked = ? WHERE id = ?",
                                         {queued, blanked, receipt_id});
    if (!stored) return ipc::fail("Failed to save the receipt: " + stored.error().display());
  }
  std::int64_t left = handle_database_copies(app, query);
  const auto& acted = run ? run->acted_list : run.error().acted_list;
  left += static_cast<std::int64_t>(after_removal::clear(app, {.meeting_ids = acted, .name = std::string(query), .folders = run ? run->acted_folders : run.error().acted_folders}));
  // The receipt counts the pages' copies as left until they have answered, in time or late.
  const auto forgotten = page_copies::forget(app, {.meeting_ids = acted,
                            .folders = run ? run->acted_folders : run.error().acted_folders,
                            .name = std::string(query),
                            .receipt_id = receipt_id,
                            .complete_when_answered = run && run->receipt.complete && left == 0,
                            .held = held});
  count_left(pool, receipt_id, left);
  if (!run) return ipc::fail(run.error().text);
  auto receipt = core::get_receipt(pool, receipt_id);
  if (!receipt) return ipc::fail("Failed to read the receipt: " + receipt.error().display());
  if (!*receipt) return ipc::fail("The receipt could not be read back");
  // The answer says what the request was at the pages' bound: a late answer (noted on the stored
  // receipt as it comes) may already be in.
  if (forgotten == page_copies::Forgotten::Left) {
    (*receipt)->pages_left = 1;
    (*receipt)->complete = false;
  }
  return receipt_json(**receipt);
}

// Erases the person in the chosen mode. While an earlier run or a wipe holds the lock this request
// waits without a thread, and answers once its own run and follow-up are done.
void api_erasure_apply(shell::AppHandle& app, AppStateArg state, std::string query, core::ErasureMode mode, ipc::Responder answer) {
  // A recording (until the page has saved it) or an import in progress becomes a meeting only
  // when it ends: the run cannot see it, and it would arrive after the receipt still naming the
  // person. Asked under RUNNING's mutex, where their starts look at RUNNING.
  auto refuse = [&app, &importing = audio::import::import_slot(app)] {
    const bool making =
        audio::save_wait::recording_in_progress(app) || importing.in_progress.load() || page_copies::saving_now();
    return making ? std::optional<std::string>(kWaitForRecordingOrImport) : std::nullopt;
  };
  // A recording the pages keep for the next start becomes a meeting now, so that the run sees it.
  if (auto refused = page_copies::ready_to_remove(app, refuse)) {
    answer.respond(ipc::fail(std::move(*refused)));
    return;
  }
  // The pages are asked to forget at the next start if the program ends before they are asked.
  std::string held = page_copies::hold_forget(app, false);
  shell::AppHandle* handle = &app;
  auto progress = [handle](std::uint64_t done, std::uint64_t total) {
    handle->emit("erasure-progress", nlohmann::json{{"done", done}, {"total", total}});
  };
  auto post = [handle](std::move_only_function<void()> task) { handle->runtime().spawn_blocking(std::move(task)); };
  const auto data = app.app_data_dir();
  // Until it has answered: a run the end of the program cuts off is told at the next start.
  auto mark = page_copies::mark_run(app, state->pool(), "erasure", held, answer);
  if (!mark) return;
  core::run_erasure_async(state->pool(), retention::recordings_roots(app), data ? *data : std::filesystem::path(), query, mode, std::move(progress),
                          std::move(post), refuse,
                          [handle, state = state.shared(), query, mode, mark = std::move(mark), answer = std::move(answer), held = std::move(held)](
                              auto run, brisel_core::settings::privacy::erasure::RunLock::Answering answering) mutable {
                            // Refused, or stopped before its receipt: nothing was removed, so
                            // nothing of the person is followed up either (the pages keep their
                            // copies, an unsaved recording among them).
                            if (!run && run.error().receipt_id.empty()) {
                              page_copies::let_go(*handle, held);
                              mark.reset();
                              { [[maybe_unused]] auto over = std::move(answering); }
                              answer.respond(ipc::fail(std::move(run.error().text)));
                              page_copies::tell_when_removals_end(*handle);
                              return;
                            }
                            auto reply = follow_up(*handle, *state, query, std::move(run), held);
                            scrub_logs(*handle, query);
                            mark.reset();
                            // What waited for the answer may start once it is given.
                            { [[maybe_unused]] auto over = std::move(answering); }
                            answer.respond(std::move(reply));
                            // The jobs of meetings it deleted, when their own stop could not delete
                            // them, go once it has answered: the service is not waited for.
                            if (mode == core::ErasureMode::DeleteSessions) record_flow::cloud_process::send_kept_deletions_later(*handle);
                            page_copies::tell_when_removals_end(*handle);
                          });
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_erasure_search", Mode::Async, Area::Privacy, api_erasure_search, "query"));
  table.add(ipc::command("api_erasure_apply", Mode::Async, Area::Privacy, api_erasure_apply, "query", "mode"));
  table.add(ipc::command("api_list_erasure_receipts", Mode::Async, Area::Privacy, api_list_erasure_receipts));
}

}  // namespace app_lib::privacy::erasure
