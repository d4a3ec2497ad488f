#include "notifications/events.h"

#include <nlohmann/json.hpp>

#include "database/repositories/meeting.h"
#include "database/state.h"
#include "foreground/foreground.h"
#include "log/log.h"
#include "notifications/manager.h"
#include "sync/meeting_work.h"
#include "text/unicode.h"

namespace app_lib::notifications::events {
namespace {

constexpr auto kTarget = "app_lib::notifications::events";

using types::Notification;
using types::NotificationPriority;
using types::NotificationType;
using Kind = NotificationType::Kind;

// The text member `key` of a payload that is a JSON object; nothing in every other case (the bus
// hands the payload over already read, so text that is not JSON arrives as a JSON string).
std::optional<std::string> text_member(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void deliver_later(shell::AppHandle& app, Notification notification) {
  // The listener runs on the emitting thread and never waits: the delivery waits on the slot.
  app.link().spawn_blocking([notification = std::move(notification)](shell::AppHandle& app) mutable { show(app, std::move(notification)); });
}

Notification import_finished(std::string_view title) {
  auto [heading, body] = import_finished_copy(title);
  Notification n = Notification::create(std::move(heading), std::move(body), NotificationType::of(Kind::ImportFinished));
  n.priority = NotificationPriority::Normal;
  return n;
}

void on_import_complete(shell::AppHandle& app, const nlohmann::json& payload) {
  if (brisel_core::foreground::is_foreground()) return;
  std::string title = text_member(payload, "title").value_or("");
  auto meeting_id = text_member(payload, "meeting_id");
  if (!meeting_id || meeting_id->empty()) {
    deliver_later(app, import_finished(title));
    return;
  }
  app.link().spawn_blocking([meeting_id = std::move(*meeting_id), title = std::move(title)](shell::AppHandle& app) mutable {
    // Raised from the meeting as stored, under its write, and carrying its id: an erasure or a
    // deletion of the meeting either comes first (its title changed, or nothing is raised for a
    // meeting that is gone) or waits for it and then closes it by that id.
    const brisel_core::sync::meeting_work::Claim work(meeting_id);
    const brisel_core::sync::meeting_work::Write gate(work);
    if (!gate) return;
    if (auto state = app.state().get<state::AppState>(); state && state->db_manager) {
      auto meeting = brisel_core::database::repositories::meeting::MeetingsRepository::get_meeting_metadata(*state->pool(), meeting_id);
      if (meeting && !*meeting) return;
      if (meeting) title = (*meeting)->title;
    }
    Notification n = import_finished(title);
    n.extra["meetingId"] = meeting_id;
    show(app, std::move(n));
  });
}

void on_recording_session_event(shell::AppHandle& app, const nlohmann::json& payload) {
  if (brisel_core::foreground::is_foreground()) return;
  if (text_member(payload, "kind") != "interruption_began") return;
  Notification n = Notification::create("Recording paused by a call", "Open Brisel to resume it.", NotificationType::of(Kind::RecordingPaused));
  n.priority = NotificationPriority::High;
  deliver_later(app, std::move(n));
}

}  // namespace

void listen(shell::AppHandle& app) {
  app.events().listen("import-complete", [&app](const nlohmann::json& payload) { on_import_complete(app, payload); });
  app.events().listen("recording-session-event", [&app](const nlohmann::json& payload) { on_recording_session_event(app, payload); });
  brisel_core::log::info(kTarget, "notifications::events: listening for import-complete and recording interruptions");
}

std::pair<std::string, std::string> import_finished_copy(std::string_view title) {
  std::string_view name = brisel_core::text::trim_unicode_space(title);
  return {std::string(name.empty() ? std::string_view("Your import") : name) + " is imported", "The transcript is ready to read."};
}

void show(shell::AppHandle& app, Notification notification) {
  auto slot = app.state().get<manager::NotificationManagerSlot>();
  if (!slot) {
    brisel_core::log::warn(kTarget, "notifications::events: manager not available");
    return;
  }
  std::shared_lock lock(slot->lock);
  if (!slot->manager) {
    brisel_core::log::warn(kTarget, "notifications::events: manager not initialised yet");
    return;
  }
  if (auto shown = slot->manager->show_notification(std::move(notification)); !shown) {
    brisel_core::log::warn(kTarget, "notifications::events: failed to show notification: {}", shown.error());
  }
}

}  // namespace app_lib::notifications::events
