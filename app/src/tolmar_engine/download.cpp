/*
 * Runs at most one download of the Danish model per application and lets other commands watch or
 * cancel it. The start command claims the slot with a fresh cancel token, runs the core download
 * through ProgressHost and then releases the slot. ProgressHost copies progress values into the
 * shared state before passing each event on, so a poll and the pages see the same numbers.
 * Claiming must come before the progress is reset, and releasing comes last.
 */
#include "tolmar_engine/download.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>

#include "cloud/context.h"
#include "engines/tolmar/download.h"
#include "ipc/command_kit.h"
#include "secrets/secret_store.h"
#include "database/state.h"
#include "summary/env.h"

namespace app_lib::tolmar_engine::download {
namespace {

namespace core = brisel_core::engines::tolmar::download;
using brisel_core::sync::CancelToken;

// The application's one download of the Danish model.
struct Download {
  // Guards the token only; it is not held while a download runs, so a cancel gets through at once.
  std::mutex mutex;
  std::shared_ptr<CancelToken> running;
  // Atomic and outside the mutex: progress reads and download events never wait for a start or a
  // cancel.
  std::atomic<std::int64_t> progress{-1};
};

Download& download_of(shell::AppHandle& app) { return *app.state().get_or_make<Download>(); }

std::string answer_of(const core::DownloadError& error) {
  return nlohmann::json{{"code", error.code()}, {"message", error.message()}}.dump();
}

// Starts the download unless one runs, waits for it and answers its outcome. Its events reach
// the pages from the download itself.
std::expected<void, std::string> tolmar_download_start(shell::AppHandle& app, ipc::State<state::AppState> state,
                                                       ipc::State<brisel_core::secrets::SecretStore> secrets) {
  auto token = std::make_shared<CancelToken>();
  // A refused start returns before touching the progress, so the running download's percentage
  // stays intact.
  if (!start_running(app, token)) return std::unexpected(answer_of(core::failed("The Danish model is already downloading.")));
  // The application's end cancels the download as the user's cancel does.
  const shell::EndWatch at_end(app, [token] { token->cancel(); });
  download_of(app).progress.store(0);
  ProgressHost host(app);
  const brisel_core::cloud::Context context{state->pool(), secrets.shared()};
  auto result = core::download(host, context, *token);
  // Cleared while the slot is still claimed. After end_running another start could already have
  // stored its 0, which this -1 would overwrite.
  download_of(app).progress.store(-1);
  end_running(app);
  // A cancel is the user's own wish, so it counts as success and the page gets no error to show.
  if (result || result.error().kind() == core::DownloadError::Kind::Cancelled) return {};
  return std::unexpected(answer_of(result.error()));
}

}  // namespace

std::int64_t progress(shell::AppHandle& app) { return download_of(app).progress.load(); }

bool start_running(shell::AppHandle& app, std::shared_ptr<CancelToken> cancel) {
  auto& download = download_of(app);
  std::lock_guard lock(download.mutex);
  if (download.running) return false;
  download.running = std::move(cancel);
  return true;
}

void end_running(shell::AppHandle& app) {
  auto& download = download_of(app);
  std::lock_guard lock(download.mutex);
  download.running.reset();
}

void cancel_running(shell::AppHandle& app) {
  auto& download = download_of(app);
  std::lock_guard lock(download.mutex);
  // Only signals the token. The slot stays taken until the download returns, so a start right
  // after a cancel is still refused.
  if (download.running) download.running->cancel();
}

void ProgressHost::emit(std::string_view name, const nlohmann::json& payload) {
  if (name == "model-download-progress" && payload.is_object()) {
    auto it = payload.find("progress");
    if (it != payload.end()) {
      // Must be tested first, because is_number_integer is also true for unsigned values. A
      // progress of 42 is stored here, a negative integer goes through the branch below, and 42.5
      // matches neither and leaves the stored value alone.
      if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        // A value beyond the signed range would turn negative in the cast and could read as "none
        // runs", so it is ignored.
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) download_of(*app_).progress.exchange(static_cast<std::int64_t>(value));
      } else if (it->is_number_integer()) {
        download_of(*app_).progress.exchange(it->get<std::int64_t>());
      }
    }
  }
  // Every event is passed on unchanged, whether or not a progress value was taken from it.
  summary::env::ShellHost(*app_).emit(name, payload);
}

std::filesystem::path ProgressHost::app_data_dir() const { return summary::env::ShellHost(*app_).app_data_dir(); }

void ProgressHost::spawn_blocking(std::function<void()> work) { summary::env::ShellHost(*app_).spawn_blocking(std::move(work)); }

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("tolmar_download_start", ipc::Mode::Async, ipc::Area::Engines, tolmar_download_start));
}

}  // namespace app_lib::tolmar_engine::download
