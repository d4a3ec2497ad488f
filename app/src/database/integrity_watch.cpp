#include "database/integrity_watch.h"

#include "audio/recording/recording_commands.h"
#include "database/integrity_check.h"
#include "database/manager.h"
#include "database/state.h"
#include "log/log.h"
#include "shell/desktop.h"

namespace app_lib::database::integrity_watch {
namespace {

constexpr auto kTarget = "app_lib::database::integrity_watch";
constexpr std::chrono::minutes kFirstLook{5};
constexpr std::chrono::minutes kLookAgain{10};

namespace check = brisel_core::database::integrity_check;

// Copies first and speaks second, because the message has to say where the copy is or why there is
// none. A failed copy does not hold back the message.
void tell_damage(shell::AppHandle& app, const std::filesystem::path& folder, const check::Result& result) {
  brisel_core::log::error(kTarget, "The database check found damage: {}", result.findings);
  // The state may be absent; the copy is then made with a null pool.
  const auto state = app.state().get<state::AppState>();
  auto copy = brisel_core::database::DatabaseManager::keep_damaged_copy(folder, state ? state->pool().get() : nullptr);
  std::string kept;
  if (copy) {
    brisel_core::log::warn(kTarget, "Copied the database files to {}", copy->string());
    kept = "A copy of the files as they are now is in " + copy->string() + ".";
  } else {
    brisel_core::log::error(kTarget, "Could not copy the database files: {}", copy.error().display());
    kept = "Brisel could not keep a copy of the files (" + copy.error().message() + ").";
  }
  app.desktop()->show_message({.title = "Your meetings database is damaged",
                               .message = "Brisel checked its database and found damage in it. What can still be read is kept, but some "
                                          "meetings may be incomplete. " + kept + " Your meetings are kept in " + folder.string() + ".",
                               .kind = "warning",
                               .ok_label = "OK",
                               .cancel_label = ""});
}

// The next look, `delay` from now, through the application's link: the clock's timer may fire once
// the application has ended.
void look_after(shell::AppHandle& app, std::shared_ptr<Seams> seams, std::chrono::minutes delay);

void look(shell::AppHandle& app, std::shared_ptr<Seams> seams) {
  auto again = [&app, seams] { look_after(app, seams, kLookAgain); };
  auto folder = app.app_data_dir();
  // Without a data folder there is no file to check, so the chain stops here and no new timer is
  // armed.
  if (!folder) return;
  // Asked before the check begins, so a busy program only postpones it: with a recording running
  // at minute 5, the next looks come at about minutes 15 and 25.
  if (seams->busy()) return again();
  const auto result = check::run(*folder / "meeting_minutes.sqlite");
  switch (result.outcome) {
    case check::Outcome::Sound: brisel_core::log::info(kTarget, "The database check found nothing wrong"); return;
    case check::Outcome::GaveWay: return again();
    case check::Outcome::Failed:
      // Most such failures pass (a busy file, a short read while the disk is loaded): the look
      // comes again later in the run.
      brisel_core::log::warn(kTarget, "The database check could not run: {}", result.findings);
      return again();
    case check::Outcome::Damaged: return tell_damage(app, *folder, result);
  }
}

void look_after(shell::AppHandle& app, std::shared_ptr<Seams> seams, std::chrono::minutes delay) {
  seams->clock->after(delay, [link = app.link(), seams] {
    // The timer callback only hands the work over; the check itself runs as a blocking task and
    // does not hold up the clock.
    link.spawn_blocking([seams](shell::AppHandle& app) { look(app, seams); });
  });
}

}  // namespace

void start(shell::AppHandle& app, Seams seams) {
  if (!seams.clock) seams.clock = brisel_core::sync::system_clock();
  if (!seams.busy) {
    // The application's own flags; a look after its end finds none.
    seams.busy = [weak = std::weak_ptr(audio::recording_commands::shared_running_flags(app))] {
      const auto running = weak.lock();
      return running && (running->recording.load() || running->stopping.load());
    };
  }
  auto shared = std::make_shared<Seams>(std::move(seams));
  look_after(app, std::move(shared), kFirstLook);
}

}  // namespace app_lib::database::integrity_watch
