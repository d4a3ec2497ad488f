// The dictation controller: one listening session for the whole process, turned from a press and
// a release into a pasted text and a history row.
#include "dictation/commands.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <limits>
#include <mutex>

#include "preferences/app_preferences.h"
#include "database/date_time.h"
#include "database/repositories/dictation.h"
#include "context/app_config.h"
#include "dictation/session.h"
#include "dictation/capture_commands.h"
#include "dictation/history_commands.h"
#include "dictation/telling.h"
#include "shell/notification_plugin.h"
#include "dictation/text_insert.h"
#include "dictation/uia.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "settings/privacy/erasure_run.h"
#include "dictation/hud.h"
#include "dictation/preferences.h"
#include "database/state.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace app_lib::dictation::commands {
namespace {

using session::DictationSession;

// The snapshot of the field a dictation was pasted into, for the next press's correction check.
struct PendingSnapshot {
  uia::FocusSnapshot snapshot;
  std::string pasted_text;
};

// The process-wide slots. `session` holds the listening session; `starting` is set from an
// accepted press until its session is stored or its start failed; `release_pending` carries a
// release that came while the start was under way, so the microphone stops once the user let go.
// `starting` is swapped alone; every other change of these happens under `mutex`.
struct Slots {
  std::mutex mutex;
  std::unique_ptr<DictationSession> session;
  std::uint64_t session_number = 0;  // which start the held session came from
  std::uint64_t starts = 0;
  std::atomic<bool> starting{false};
  bool release_pending = false;
  // Where that release's words go.
  std::shared_ptr<PasteChoice> release_pending_where;
  // A cancel that came while the start was under way: the session is dropped once it listens.
  bool cancel_pending = false;

  std::mutex snapshot_mutex;
  std::optional<PendingSnapshot> pending_snapshot;
};

// The application's own: the session holds the application it records for.
Slots& slots(shell::AppHandle& app) { return *app.state().get_or_make<Slots>(); }

// Whole milliseconds, saturating at the largest signed 64-bit value.
std::int64_t listening_ms(brisel_core::sync::SteadyTime from, brisel_core::sync::SteadyTime to) {
  if (to <= from) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? std::numeric_limits<std::int64_t>::max() : ms;
}

std::shared_ptr<brisel_core::database::Pool> open_pool(shell::AppHandle& app) {
  auto state = app.state().get<state::AppState>();
  if (!state || !state->db_manager) return nullptr;
  return state->pool();
}

// How long a dictation's history row waits for an erasure or delete-everything to answer.
constexpr std::chrono::minutes kHistoryWait{15};

// Whether the row is kept: there is a history to write it to (now, or once a run has answered).
bool save_history_row(shell::AppHandle& app, const std::string& text, std::int64_t duration_ms) {
  auto pool = open_pool(app);
  if (!pool) {
    brisel_core::log::debug(kTarget, "Dictation: no db pool available, skipping dictation history save");
    return false;
  }
  brisel_core::database::models::DictationEntry row{"dictation-" + brisel_core::text::new_uuid_v4(), text,
                                                    brisel_core::database::to_db_text(brisel_core::database::now_utc()), duration_ms};
  auto insert = [pool, row] {
    if (auto saved = brisel_core::database::repositories::dictation::DictationsRepository::insert(*pool, row); !saved) {
      brisel_core::log::warn(kTarget, "Dictation: failed to save dictation history: {}", saved.error().display());
    }
  };
  // An erasure or delete-everything under way has scrubbed the history, or will: a row it cannot
  // see must not name the person beside its answer. The row is written in the same step that
  // finds no run holding the lock or still to answer, as a recording's start is; while one runs it
  // waits (bounded) on a task of its own, so the dictation ends as ever.
  auto& running = brisel_core::settings::privacy::erasure::RUNNING;
  if (running.take_if_free(insert)) return true;
  brisel_core::log::info(kTarget, "Dictation: the history entry waits until the erasure or deletion in progress has answered");
  app.runtime().spawn_blocking([insert, clock = session::session_seams(app).clock, &running] {
    if (!running.take_when_free(insert, *clock, kHistoryWait)) {
      brisel_core::log::warn(kTarget, "Dictation: the history entry was not kept: an erasure or deletion was still running");
    }
  });
  return true;
}

void take_pending_snapshot(shell::AppHandle& app, const std::string& pasted) {
  auto snapshot = uia::snapshot_focused_element();
  if (!snapshot) return;
  std::lock_guard lock(slots(app).snapshot_mutex);
  slots(app).pending_snapshot = PendingSnapshot{std::move(*snapshot), pasted};
}

// The status window once no dictation runs: idle when it is always shown, else hidden.
void show_resting(shell::AppHandle& app) {
  if (app_preferences::load_app_preferences(app).always_show_hud) {
    hud::show_idle(app);
  } else {
    hud::hide(app);
  }
}

// Whether a dictation listens or is starting.
bool dictation_begun(shell::AppHandle& app) {
  std::lock_guard lock(slots(app).mutex);
  return slots(app).session != nullptr || slots(app).starting.load();
}

// How long the status window shows what went wrong before it goes back to rest.
constexpr std::chrono::seconds kToldFor{8};
// How long a release waits for the ending chord to be let go before the words go to the
// clipboard alone.
constexpr std::chrono::seconds kEndingChordWait{10};

// Says what went wrong where the user looks: the status window, and a notification while the
// main window is hidden. The window rests again after a while unless a dictation began meanwhile.
void tell(shell::AppHandle& app, const telling::Told& told) {
  brisel_core::log::info(kTarget, "Dictation: told the user: {} - {}", told.title, told.body);
  const auto shown = hud::show_failure(app, told.title, told.body);
  const auto main_visible = app.is_window_visible(context::kMainWindow.label);
  if (!main_visible || !*main_visible) {
    auto plugin = app.state().get<shell::NotificationPlugin>();
    if (plugin && plugin->service_ready()) {
      if (auto sent = plugin->show(shell::PluginNotification{told.title, told.body, std::nullopt, {}, {}, {}}); !sent) {
        brisel_core::log::warn(kTarget, "Dictation: the notification could not be shown: {}", sent.error());
      }
    }
  }
  session::session_seams(app).clock->after(kToldFor, [link = app.link(), shown] {
    link.spawn_blocking([shown](shell::AppHandle& app) {
      if (hud::showing_failure(app, shown) && !dictation_begun(app)) show_resting(app);
    });
  });
}

// Keeps the history row first, so no end of the paste (a failure, a kill while it types) loses
// the words; then pastes the text, or, when `where` keeps it from the focused window, leaves it on
// the clipboard. What did not reach the field is told. Answers whether the user was told.
bool paste_and_record(shell::AppHandle& app, const std::string& text, std::int64_t duration_ms, PasteChoice::Where where) {
  const bool kept = save_history_row(app, text, duration_ms);
  const auto& seams = controller_seams(app);
  std::expected<void, text_insert::PasteFailure> inserted;
  std::optional<bool> on_clipboard;  // set when the words were kept from the focused window
  try {
    if (where == PasteChoice::Where::Paste) {
      inserted = seams.insert_text(app, text);
    } else {
      auto put = seams.put_on_clipboard ? seams.put_on_clipboard(app, text) : text_insert::desktop::write_clipboard_text(app, text);
      if (!put) brisel_core::log::error(kTarget, "Dictation: failed to put the words on the clipboard: {}", put.error());
      on_clipboard = put.has_value();
    }
  } catch (const std::exception& e) {
    brisel_core::log::error(kTarget, "Dictation: text insertion task panicked: {}", e.what());
    inserted = std::unexpected(text_insert::PasteFailure{e.what(), text_insert::PasteFailure::Step::Keys, false});
  }
  if (on_clipboard) {
    tell(app, telling::kept_from_another_window(*on_clipboard, kept));
    return true;
  }
  if (!inserted) {
    brisel_core::log::error(kTarget, "Dictation: failed to insert text: {}", inserted.error().message);
    app.emit("dictation-error", inserted.error().message);
    tell(app, telling::paste_failed(inserted.error(), kept));
    return true;
  }
  take_pending_snapshot(app, text);
  return false;
}

// The release of the session from start number `only` (any session when absent); its words go
// where `where` says once it has decided.
void release(shell::AppHandle& app, std::optional<std::uint64_t> only, const std::shared_ptr<PasteChoice>& where) {
  std::unique_ptr<DictationSession> session;
  {
    std::lock_guard lock(slots(app).mutex);
    if (!slots(app).session) {
      if (!only && slots(app).starting.load()) {
        slots(app).release_pending = true;
        slots(app).release_pending_where = where;
      }
      return;
    }
    if (only && *only != slots(app).session_number) return;
    session = std::move(slots(app).session);
  }
  app.emit("dictation-listening-changed", false);
  hud::show_transcribing(app);
  app.emit("dictation-transcribing-changed", true);

  auto& clock = *session::session_seams(app).clock;
  const auto duration_ms = listening_ms(session->started_at(), clock.now());
  auto text = DictationSession::stop(std::move(session), app);
  bool told = false;
  if (!text) {
    brisel_core::log::error(kTarget, "Dictation: transcription failed: {}", text.error());
    app.emit("dictation-error", text.error());
    tell(app, telling::transcription_failed(text.error()));
    told = true;
  } else if (text->empty()) {
    brisel_core::log::info(kTarget, "Dictation: no speech detected, nothing to insert");
  } else {
    brisel_core::log::info(kTarget, "Dictation: transcribed {} chars", brisel_core::text::count_chars(*text));
    told = paste_and_record(app, *text, duration_ms, where->await(clock, clock.now() + kEndingChordWait));
  }

  // A dictation begun while this one was transcribed has the window now: it is not put to rest.
  // What was told stays on show for a while.
  if (!told && !dictation_begun(app)) show_resting(app);
  app.emit("dictation-transcribing-changed", false);
}

}  // namespace

ControllerSeams ControllerSeams::defaults() {
  ControllerSeams seams;
  seams.insert_text = [](shell::AppHandle& app, const std::string& text) { return text_insert::desktop::insert_text_at_cursor(app, text); };
  seams.put_on_clipboard = [](shell::AppHandle& app, const std::string& text) { return text_insert::desktop::write_clipboard_text(app, text); };
  return seams;
}

const ControllerSeams& controller_seams(shell::AppHandle& app) {
  static const ControllerSeams defaults = ControllerSeams::defaults();
  if (auto registered = app.state().get<ControllerSeams>()) return *registered;
  return defaults;
}

void on_hotkey_pressed(shell::AppHandle& app) {
  {
    std::lock_guard lock(slots(app).mutex);
    if (slots(app).session) return;
  }
  if (slots(app).starting.exchange(true)) return;

  check_pending_correction(app);

  std::uint64_t number = 0;
  {
    std::lock_guard lock(slots(app).mutex);
    number = ++slots(app).starts;
  }
  // A session that listens for its whole limit is released like a key-up, from a task of its own.
  auto on_cap = [link = app.link(), number] { link.spawn_blocking([number](shell::AppHandle& app) { release(app, number, PasteChoice::made(PasteChoice::Where::Paste)); }); };
  auto started = DictationSession::start(app, on_cap);
  if (!started) {
    {
      std::lock_guard lock(slots(app).mutex);
      slots(app).starting.store(false);
      slots(app).release_pending = false;
      slots(app).release_pending_where = nullptr;
      slots(app).cancel_pending = false;
    }
    brisel_core::log::error(kTarget, "Dictation: failed to start session: {}", started.error());
    app.emit("dictation-error", started.error());
    // A latch of the chord that came meanwhile ends with it.
    tell(app, telling::start_failed(started.error()));
    return;
  }
  bool released_meanwhile = false;
  bool cancelled_meanwhile = false;
  std::shared_ptr<PasteChoice> released_where;
  {
    std::lock_guard lock(slots(app).mutex);
    cancelled_meanwhile = std::exchange(slots(app).cancel_pending, false);
    released_meanwhile = std::exchange(slots(app).release_pending, false);
    released_where = std::exchange(slots(app).release_pending_where, nullptr);
    slots(app).starting.store(false);
    if (!cancelled_meanwhile) {
      slots(app).session = std::move(*started);
      slots(app).session_number = number;
    }
  }
  if (cancelled_meanwhile) {
    brisel_core::log::info(kTarget, "Dictation: cancelled while starting, nothing is transcribed");
    started->reset();
    show_resting(app);
    return;
  }
  brisel_core::log::info(kTarget, "Dictation: hotkey pressed, recording started");
  hud::show_listening(app);
  app.emit("dictation-listening-changed", true);
  if (released_meanwhile) release(app, number, released_where ? released_where : PasteChoice::made(PasteChoice::Where::Paste));
}

void on_hotkey_cancelled(shell::AppHandle& app) {
  std::unique_ptr<DictationSession> session;
  {
    std::lock_guard lock(slots(app).mutex);
    if (!slots(app).session) {
      if (slots(app).starting.load()) slots(app).cancel_pending = true;
      return;
    }
    session = std::move(slots(app).session);
  }
  // Dropped without its stop: the microphone closes and nothing is transcribed or pasted.
  session.reset();
  brisel_core::log::info(kTarget, "Dictation: cancelled, nothing is transcribed");
  app.emit("dictation-listening-changed", false);
  show_resting(app);
}

void on_hotkey_released(shell::AppHandle& app) { release(app, std::nullopt, PasteChoice::made(PasteChoice::Where::Paste)); }

void on_hotkey_released(shell::AppHandle& app, const std::shared_ptr<PasteChoice>& where) { release(app, std::nullopt, where); }

bool is_dictation_active(shell::AppHandle& app) {
  std::lock_guard lock(slots(app).mutex);
  return slots(app).session != nullptr;
}

void check_pending_correction(shell::AppHandle& app) {
  if (!app_preferences::load_app_preferences(app).auto_add_to_dictionary) {
    brisel_core::log::debug(kTarget, "Dictation: auto-add-to-dictionary is disabled, skipping correction check");
    return;
  }
  std::optional<PendingSnapshot> pending;
  {
    std::lock_guard lock(slots(app).snapshot_mutex);
    pending = std::exchange(slots(app).pending_snapshot, std::nullopt);
  }
  if (!pending) {
    brisel_core::log::debug(kTarget, "Dictation: no pending snapshot to check for corrections");
    return;
  }
  // The field cannot be read back on this desktop, so a snapshot never gets further.
  if (!uia::read_element_text(pending->snapshot.element)) {
    brisel_core::log::debug(kTarget, "Dictation: could not re-read the pasted field, skipping correction check");
  }
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("start_dictation_from_hud", Mode::Async, Area::Dictation, on_hotkey_pressed));
  table.add(ipc::command("stop_dictation_from_hud", Mode::Async, Area::Dictation, [](shell::AppHandle& app) { on_hotkey_released(app); }));
  register_language_and_history_commands(table);
  register_capture_commands(table);
  hud::register_commands(table);
  preferences::register_commands(table);
}

}  // namespace app_lib::dictation::commands
