/*
 * Carries out start-up in a fixed order: model folders, leftover transient audio, the speech
 * engine, the database, interrupted summaries, then templates. Only a missing data folder or a
 * database that does not open stops it; both ask the event loop to end and return at once, so no
 * later step runs. Other failures reported here are logged and start-up goes on. The engine starts
 * in a spawned task that nothing here waits for, while the database steps block until they are
 * done.
 */
#include "setup.h"

#include <cstdio>

#include "audio/transient_sink.h"
#include "database/repositories/summary.h"
#include "database/setup.h"
#include "llm/templates/loader.h"
#include "log/log.h"
#include "parakeet_engine/commands.h"
#include "state.h"
#include "whisper_engine/commands.h"

namespace app_lib::setup {
namespace fs = std::filesystem;
namespace {

constexpr auto kTarget = "app_lib";

// An orderly stop: the reason goes to the log and to standard error, then the loop ends.
void stop_start_up(shell::AppHandle& app, const std::string& message) {
  brisel_core::log::error(kTarget, "{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  app.exit(1);
}

}  // namespace

bool set_models_dir(const fs::path& app_data_dir, shell::FolderSlot& slot, const char* log_target, const char* message_prefix) {
  const fs::path models = app_data_dir / "models";
  // symlink_status looks at a link itself, not its target, so a link whose target is gone also
  // counts as present and no folder is created.
  std::error_code ec;
  // Anything at that path counts as present, a plain file too.
  if (!fs::exists(fs::symlink_status(models, ec))) {
    // create_directories clears ec when it succeeds, so the "not found" left by the look above is
    // not mistaken for a failure.
    fs::create_directories(models, ec);
    if (ec) {
      brisel_core::log::error(log_target, "Failed to create models directory: {}", ec.message());
      return false;
    }
  }
  brisel_core::log::info(log_target, "{}{}", message_prefix, models.string());
  slot.set(models);
  return true;
}

// Listing and marking fail independently. If the listing fails, the marking still runs and the
// result is empty; if the marking fails, the meetings already listed are still returned. An
// attempt left pending two days ago is marked but not returned, being older than 86,400 s.
std::vector<std::string> reconcile_interrupted_outcomes(brisel_core::database::Pool& pool) {
  using brisel_core::database::repositories::summary::SummaryProcessesRepository;
  std::vector<std::string> interrupted;
  // The list is taken before the marking: only the last day's attempts are written again.
  if (auto recent = SummaryProcessesRepository::interrupted_recent_meeting_ids(pool, std::chrono::seconds(86'400))) {
    interrupted = std::move(*recent);
  } else {
    brisel_core::log::error(kTarget, "Failed to list interrupted summary attempts: {}", recent.error().display());
  }
  if (auto marked = SummaryProcessesRepository::fail_interrupted_attempts(pool)) {
    if (*marked > 0) brisel_core::log::info(kTarget, "Marked {} interrupted summary attempt(s) as failed on startup", *marked);
  } else {
    brisel_core::log::error(kTarget, "Failed to reconcile interrupted summary attempts: {}", marked.error().display());
  }
  return interrupted;
}

void set_templates_dir(shell::AppHandle& app) {
  brisel_core::log::info(kTarget, "Initializing bundled templates directory...");
  auto resources = app.resource_dir();
  if (!resources) {
    brisel_core::log::warn(kTarget, "Failed to resolve resource directory for templates");
    return;
  }
  const fs::path templates = *resources / "templates";
  brisel_core::log::info(kTarget, "Setting bundled templates directory to: \"{}\"", templates.string());
  brisel_core::llm::templates::loader::set_bundled_templates_dir(templates);
}

void run(shell::AppHandle& app) {
  brisel_core::log::info(kTarget, "Application setup complete");

  auto data_dir = app.app_data_dir();
  if (!data_dir) return stop_start_up(app, "Failed to get app data dir: " + data_dir.error());

  // The result is ignored for both engines: when the folder cannot be created, that engine's slot
  // keeps what it had and start-up continues.
  set_models_dir(*data_dir, whisper_engine::commands::MODELS_DIR, "app_lib::whisper_engine::commands", "Models directory set to: ");
  audio::transient_sink::sweep_stale_transient_files(*data_dir);
  set_models_dir(*data_dir, parakeet_engine::commands::MODELS_DIR, "app_lib::parakeet_engine::commands",
                 "Parakeet models directory set to: ");
  app.runtime().spawn([] {
    if (auto ready = whisper_engine::commands::whisper_init(); !ready) {
      brisel_core::log::error(kTarget, "Failed to initialize Whisper engine on startup: {}", ready.error());
    }
  });

  // Capturing app by reference is sound because block_on returns only once the work has finished.
  auto opened = app.runtime().block_on([&app] { return database::setup::initialize_database_on_startup(app); });
  if (!opened) return stop_start_up(app, "Failed to initialize database: " + opened.error());
  // Without a managed AppState the reconciliation is skipped, and start-up still goes on to the
  // templates.
  if (auto state = app.state().get<state::AppState>()) {
    auto pool = state->pool();
    // The meetings noted here get their outcome written again once that pipeline is part of the
    // program; until then only the marking matters.
    const auto interrupted = app.runtime().block_on([pool] { return reconcile_interrupted_outcomes(*pool); });
    if (!interrupted.empty()) {
      brisel_core::log::info(kTarget, "{} meeting(s) had their summary interrupted in the last day", interrupted.size());
    }
  }

  set_templates_dir(app);
}

}  // namespace app_lib::setup
