#include "privacy/wipe.h"

#include <nlohmann/json.hpp>

#include "audio/import/import.h"
#include "audio/recording/save_wait.h"
#include "console_utils/console_utils.h"
#include "database/kept_copies_removal.h"
#include "ipc/command_kit.h"
#include "log/log.h"
#include "privacy/after_removal.h"
#include "privacy/notices.h"
#include "privacy/page_copies.h"
#include "record_flow/cloud_process.h"
#include "retention/retention.h"
#include "settings/privacy/wipe.h"
#include "database/state.h"

namespace app_lib::privacy::wipe {
namespace {

namespace core = brisel_core::settings::privacy::wipe;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "app_lib::privacy::wipe";

// The data folder's log files name the meetings that were just deleted, their titles and folders:
// they go too, and so do the copies of the database. The log goes on in a fresh file.
void remove_logs(shell::AppHandle& app) {
  const auto data = app.app_data_dir();
  if (!data) return;
  const auto folder = console_utils::console_utils::log_file(*data).parent_path();
  std::vector<std::string> left;
  brisel_core::log::with_files_closed([&] {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code status;
      if (!it->is_regular_file(status)) continue;
      if (std::error_code gone; !fs::remove(it->path(), gone) && gone) left.push_back(it->path().filename().string() + ": " + gone.message());
    }
  });
  for (const auto& failure : left) brisel_core::log::warn(kTarget, "wipe: a log file was not removed: {}", failure);
  // The copies kept of the database at start-up hold every meeting as it was, and the dictations
  // and the vocabulary: all of them go.
  for (const auto& failure : brisel_core::database::kept_copies::remove_routine_copies(*data, /*damaged_too=*/true, {}, 0).failures) {
    brisel_core::log::warn(kTarget, "wipe: a copy of the database was not removed: {}", failure);
  }
}

// Removes everything but held meetings. While an erasure run or another wipe holds the lock this
// request waits without a thread, and answers once its own wipe is done.
void api_delete_everything(shell::AppHandle& app, ipc::State<state::AppState> state, std::string confirmation, ipc::Responder answer) {
  if (!core::phrase_matches(confirmation)) {
    answer.respond(ipc::fail("Type \"" + std::string(core::kPhrase) + "\" to confirm."));
    return;
  }
  // A recording (until the page has saved it) or an import under way becomes a meeting only when
  // it ends, after the wipe. Asked under RUNNING's mutex, where their starts look at RUNNING, so
  // neither starts while the wipe runs.
  auto refuse = [&app, &importing = audio::import::import_slot(app)]() -> std::optional<std::string> {
    if (audio::save_wait::recording_running(app)) return "Stop the recording first.";
    if (audio::save_wait::recording_in_progress(app) || importing.in_progress.load() || page_copies::saving_now()) {
      return "Wait until the recording or import in progress ends.";
    }
    return std::nullopt;
  };
  // A recording the pages keep for the next start becomes a meeting now, so that its folder goes
  // with the rest; dropped from the pages alone, its audio and lines would stay on disk.
  if (auto refused = page_copies::ready_to_remove(app, refuse)) {
    answer.respond(ipc::fail(std::move(*refused)));
    return;
  }
  // The pages are asked to forget at the next start if the program ends before they are asked.
  std::string held = page_copies::hold_forget(app, true);
  shell::AppHandle* handle = &app;
  auto progress = [handle](std::uint64_t done, std::uint64_t total) {
    handle->emit("wipe-progress", nlohmann::json{{"done", done}, {"total", total}});
  };
  auto post = [handle](std::move_only_function<void()> task) { handle->runtime().spawn_blocking(std::move(task)); };
  const auto data = app.app_data_dir();
  // Until it has answered: a wipe the end of the program cuts off is told at the next start.
  auto mark = page_copies::mark_run(app, state->pool(), "wipe", held, answer);
  if (!mark) return;
  core::wipe_async(state->pool(), retention::recordings_roots(app), data ? *data : fs::path(), std::move(progress), std::move(post), refuse,
                   [handle, mark = std::move(mark), answer = std::move(answer), held = std::move(held)](
                       core::Result result, brisel_core::settings::privacy::erasure::RunLock::Answering answering) mutable {
                     if (!result) {
                       page_copies::let_go(*handle, held);
                       mark.reset();
                       { [[maybe_unused]] auto over = std::move(answering); }
                       answer.respond(ipc::fail(std::move(result.error())));
                       page_copies::tell_when_removals_end(*handle);
                       return;
                     }
                     remove_logs(*handle);
                     result->folders_left += after_removal::clear(*handle, {.everything = true});
                     // The pages' copies of every meeting: until the window answers (it is asked
                     // again until it does), they may still hold what was deleted.
                     const bool pages_left = page_copies::forget(*handle, {.everything = true, .held = held}) == page_copies::Forgotten::Left;
                     mark.reset();
                     auto reply = nlohmann::json::parse(result->to_json());
                     reply["pagesLeft"] = pages_left ? 1 : 0;
                     reply["complete"] = !pages_left && result->folders_left == 0;
                     // What waited for the answer may start once it is given.
                     { [[maybe_unused]] auto over = std::move(answering); }
                     answer.respond(std::move(reply));
                     // The jobs at the service go once it has answered: the service is not waited for.
                     record_flow::cloud_process::send_kept_deletions_later(*handle);
                     page_copies::tell_when_removals_end(*handle);
                   });
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("api_delete_everything", ipc::Mode::Async, ipc::Area::Privacy, api_delete_everything, "confirmation"));
}

}  // namespace app_lib::privacy::wipe
