/*
 * Follows up a newly written meeting outcome: applies retention, sends the outcome to the
 * destination matching the meeting's tag, and raises one notification if the application is not in
 * the foreground. The result of the send shapes the notification, which either names where the
 * outcome went or offers a destination to send it to. A claim on the meeting spans the whole run,
 * and its write gate is taken only for the last part, where the meeting is read again and marked
 * as announced. The counting and wording functions at the end touch no application state.
 */
#include "notifications/outcome_ready.h"

#include <nlohmann/json.hpp>

#include <array>
#include <set>

#include "context/app_config.h"
#include "database/date_time.h"
#include "database/repositories/meeting.h"
#include "database/repositories/transcript_confidence.h"
#include "database/repositories/webhooks.h"
#include "foreground/foreground.h"
#include "log/log.h"
#include "notifications/manager.h"
#include "record_flow/events.h"
#include "retention/retention.h"
#include "sessions/outcome.h"
#include "settings/retention_sweep.h"
#include "sharing/outcome.h"
#include "sync/meeting_work.h"
#include "text/unicode.h"
#include "webhooks/commands.h"

namespace app_lib::notifications::outcome_ready {
namespace {

constexpr auto kTarget = "app_lib::notifications::outcome_ready";

namespace db = brisel_core::database;
using db::models::Webhook;
using db::repositories::webhooks::WebhooksRepository;

// A missing name and an empty one are treated alike: the URL stands in for both.
std::string display_name(const Webhook& w) { return w.name && !w.name->empty() ? *w.name : w.url; }

// Each character by its own full lower-case mapping, without context.
std::string lower_each_char(std::string_view s) {
  // Without context, a capital sigma at the end of a word becomes the ordinary small sigma, so the
  // result depends on the characters alone. One character can map to several, hence the buffer of
  // three, and the position advances by the length decoded from the input, not by the length
  // written.
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t length = 1;
    const char32_t c = brisel_core::text::decode_at(s, pos, &length);
    char32_t mapped[3];
    const std::size_t n = brisel_core::text::lower_char(c, mapped);
    for (std::size_t i = 0; i < n; ++i) brisel_core::text::append_utf8(out, mapped[i]);
    pos += length;
  }
  return out;
}

// The first character by its full upper-case mapping; the rest as it is.
std::string upper_first(std::string_view s) {
  // The cut is made at the decoded length, so a multi-byte first character is never split. A digit
  // has no upper case, so "13 decisions" stays as it is.
  if (s.empty()) return std::string();
  std::size_t length = 1;
  brisel_core::text::decode_at(s, 0, &length);
  return brisel_core::text::to_upper(s.substr(0, length)) + std::string(s.substr(length));
}

// Falls back to the system clock when no clock is registered, so the waits and the retention step
// always have one.
std::shared_ptr<brisel_core::sync::Clock> clock_of(shell::AppHandle& app) {
  auto clock = app.state().get<brisel_core::sync::Clock>();
  return clock ? clock : brisel_core::sync::system_clock();
}

// sent_to holds the destination's display name only after a first attempt that succeeded; in every
// other case it is empty.
struct SendResult {
  std::optional<std::string> sent_to;
};

// The automatic send to the destination whose tag is the meeting's, told to the pages.
SendResult send_by_tag(shell::AppHandle& app, const std::shared_ptr<db::Pool>& pool, const std::string& meeting_id, const std::string& tag,
                       const brisel_core::sharing::outcome::DeviceInfo& device, const brisel_core::sync::CancelToken* cancel) {
  namespace sharing = brisel_core::sharing::outcome;
  auto secrets = app.state().get<brisel_core::secrets::SecretStore>();
  if (!secrets) {
    brisel_core::log::error(kTarget, "outcome_ready: failed to look up the rule for tag {}: {}", tag, "the secret store is not available");
    return {};
  }
  auto found = WebhooksRepository::find_by_auto_tag(*pool, *secrets, tag);
  if (!found) {
    brisel_core::log::error(kTarget, "outcome_ready: failed to look up the rule for tag {}: {}", tag, found.error().display());
    return {};
  }
  // No destination for this tag is an ordinary case: nothing is logged and no event is emitted.
  if (!*found) return {};
  const Webhook destination = **found;
  const std::string name = display_name(destination);
  auto worker = webhooks::commands::make_worker(app, pool, secrets);
  auto delivery = sharing::send_outcome(worker, destination, meeting_id, device);
  if (!delivery) {
    brisel_core::log::warn(kTarget, "outcome_ready: automatic send for {} failed to start: {}", meeting_id, delivery.error());
    // The pages are told of a send that could not start too, as a failure without a status code.
    app.emit("send-complete", record_flow::events::send_complete_payload(meeting_id, destination.id, false, std::nullopt));
    return {};
  }
  brisel_core::log::info(kTarget, "outcome_ready: {} sent automatically for tag {}", meeting_id, tag);
  // Blocks until the first attempt has a result, the limit passes or the token is cancelled.
  // Without a result, the send is reported as not successful and without a status code.
  auto attempted = sharing::wait_for_first_attempt(*pool, delivery->id, sharing::kFirstAttemptLimit, *clock_of(app), cancel);
  const bool ok = attempted && attempted->status == "success";
  std::optional<std::int64_t> status_code = attempted ? attempted->response_status_code : std::nullopt;
  app.emit("send-complete", record_flow::events::send_complete_payload(meeting_id, destination.id, ok, status_code));
  if (ok) return SendResult{name};
  // An empty result lets the notification offer a send action instead of claiming the outcome was
  // sent.
  return {};
}

// The newest enabled destination, offered as the notification's send action.
std::optional<SuggestedDestination> suggested_destination(shell::AppHandle& app, db::Pool& pool) {
  auto secrets = app.state().get<brisel_core::secrets::SecretStore>();
  if (!secrets) {
    brisel_core::log::warn(kTarget, "outcome_ready: failed to list destinations: {}", "the secret store is not available");
    return std::nullopt;
  }
  auto all = WebhooksRepository::list(pool, *secrets);
  if (!all) {
    brisel_core::log::warn(kTarget, "outcome_ready: failed to list destinations: {}", all.error().display());
    return std::nullopt;
  }
  // The order of the list decides: the first enabled entry wins and disabled ones are skipped.
  for (const Webhook& w : *all) {
    if (w.enabled) return SuggestedDestination{w.id, display_name(w)};
  }
  return std::nullopt;
}

// Marks the meeting announced; true only for the one follow-up whose update changed its row.
bool claim(db::Pool& pool, const std::string& meeting_id) {
  auto conn = pool.acquire();
  if (!conn) {
    brisel_core::log::error(kTarget, "outcome_ready: failed to claim notification for {}: {}", meeting_id, conn.error().display());
    return false;
  }
  // The IS NULL condition makes test and mark a single statement. Of two competing follow-ups, the
  // first changes one row and the second none, so only the first gets true. A database error also
  // counts as not claimed, which means silence rather than a possible duplicate.
  auto changed = (*conn)->execute("UPDATE meetings SET outcome_notified_at = ? WHERE id = ? AND outcome_notified_at IS NULL",
                                  {db::now_utc(), meeting_id});
  if (!changed) {
    brisel_core::log::error(kTarget, "outcome_ready: failed to claim notification for {}: {}", meeting_id, changed.error().display());
    return false;
  }
  return *changed == 1;
}

// Returns nothing to the caller: a missing slot, an empty slot and a failed show are only logged.
// The shared lock is held through the call so the manager cannot be replaced during it.
void raise(shell::AppHandle& app, types::Notification notification) {
  auto slot = app.state().get<manager::NotificationManagerSlot>();
  if (!slot) {
    brisel_core::log::warn(kTarget, "outcome_ready: notification manager not available");
    return;
  }
  std::shared_lock lock(slot->lock);
  if (!slot->manager) {
    brisel_core::log::warn(kTarget, "outcome_ready: notification manager not initialised yet");
    return;
  }
  if (auto shown = slot->manager->show_notification(std::move(notification)); !shown) {
    brisel_core::log::error(kTarget, "outcome_ready: failed to show notification: {}", shown.error());
  }
}

}  // namespace

// Steps run in a fixed order: retention, automatic send, foreground check, then the notification.
// A meeting or outcome that is missing or cannot be loaded ends the run before any of them.
void handle_outcome_written(shell::AppHandle& app, std::shared_ptr<db::Pool> pool, std::string meeting_id) {
  using db::repositories::meeting::MeetingsRepository;
  // Held for the whole follow-up: an erasure or deletion of the meeting stops it (its waits end)
  // and waits for it, and a stopped follow-up sends and raises nothing more.
  const brisel_core::sync::meeting_work::Claim work(meeting_id);
  // A borrowed pointer, used only while work is in scope.
  const brisel_core::sync::CancelToken* cancel = work.token().get();
  auto meeting = MeetingsRepository::get_meeting_metadata(*pool, meeting_id);
  if (!meeting) {
    brisel_core::log::error(kTarget, "outcome_ready: failed to load meeting {}: {}", meeting_id, meeting.error().display());
    return;
  }
  if (!*meeting) return;
  auto outcome = brisel_core::sessions::outcome::load_outcome(*pool, meeting_id);
  if (!outcome) {
    brisel_core::log::error(kTarget, "outcome_ready: {}", outcome.error());
    return;
  }
  if (!*outcome) return;
  const auto device = brisel_core::sharing::outcome::DeviceInfo::current(std::string(context::kVersion));
  const auto roots = retention::recordings_roots(app);
  const auto data = app.app_data_dir();
  // Runs whether or not the application is in the foreground. Without a data directory it receives
  // an empty path.
  brisel_core::settings::retention::after_outcome_written(*pool, meeting_id, roots, data ? *data : std::filesystem::path(), *clock_of(app), cancel);

  std::optional<std::string> sent_to;
  // The stop is checked again because retention has run since the claim was taken, and a stopped
  // follow-up must not start a send.
  if (const auto& tag = (*meeting)->tag; tag && !work.stopped()) sent_to = send_by_tag(app, pool, meeting_id, *tag, device, cancel).sent_to;

  // Leaving here comes before the claim on the notification, so the meeting is not marked as
  // announced.
  if (brisel_core::foreground::is_foreground()) return;
  // Composed from the meeting as stored when it is raised, under the meeting's write: an erasure
  // either comes first (and the notification carries its changes) or stops this and it is not raised.
  const brisel_core::sync::meeting_work::Write gate(work);
  if (!gate) return;
  // The first load may be stale after the retention step and the wait for the send, so both
  // records are read again behind the gate. Either may be gone by now.
  meeting = MeetingsRepository::get_meeting_metadata(*pool, meeting_id);
  outcome = brisel_core::sessions::outcome::load_outcome(*pool, meeting_id);
  if (!meeting || !*meeting || !outcome || !*outcome) return;
  // The last check before composing: marking earlier would use up the one announcement on a run
  // that still had reasons to stop.
  if (!claim(*pool, meeting_id)) return;
  const std::uint64_t unsure = count_unsure_names(*pool, meeting_id);
  const auto suggestion = suggested_destination(app, *pool);
  const auto copy = compose_copy((*meeting)->title, (*outcome)->decisions.size(), (*outcome)->actions.size(), unsure, sent_to, suggestion);

  types::Notification n = types::Notification::create(copy.title, copy.body, types::NotificationType::of(types::NotificationType::Kind::OutcomeReady));
  n.priority = types::NotificationPriority::Normal;
  n.action_type_id = copy.action_type_id;
  // The id ties the notification to its meeting, so it can be found again when that meeting is
  // removed.
  n.extra["meetingId"] = meeting_id;
  n.extra["kind"] = "outcome_ready";
  raise(app, std::move(n));
}

// Counts distinct words, not lines: " Anna" and "anna" are trimmed and lowered to the same entry
// and count once. Blank words are left out, and a failed read counts as zero, so the notification
// still goes out without that part.
std::uint64_t count_unsure_names(db::Pool& pool, std::string_view meeting_id) {
  auto stored = db::repositories::transcript_confidence::for_meeting(pool, meeting_id);
  if (!stored) return 0;
  std::set<std::string> names;
  for (const auto& [line, confidence] : *stored) {
    if (!confidence.uncertain_word) continue;
    std::string word = lower_each_char(brisel_core::text::trim_unicode_space(*confidence.uncertain_word));
    if (!word.empty()) names.insert(std::move(word));
  }
  return names.size();
}

std::string spell_count(std::uint64_t n) {
  static constexpr std::array<const char*, 13> kWords{"zero", "one", "two", "three", "four", "five", "six",
                                                      "seven", "eight", "nine", "ten", "eleven", "twelve"};
  // Words reach up to twelve: 12 gives "twelve", 13 gives "13".
  return n < kWords.size() ? kWords[n] : std::to_string(n);
}

// Zero counts are left out. With 2 decisions, 1 to-do and 0 unsure names, the parts join to "two
// decisions, one to-do" and the result is "Two decisions, one to-do."
std::string counts_line(std::uint64_t decisions, std::uint64_t todos, std::uint64_t unsure) {
  std::string line;
  auto add = [&](std::string part) {
    if (!line.empty()) line += ", ";
    line += part;
  };
  if (decisions > 0) add(spell_count(decisions) + (decisions == 1 ? " decision" : " decisions"));
  if (todos > 0) add(spell_count(todos) + (todos == 1 ? " to-do" : " to-dos"));
  if (unsure > 0) add(spell_count(unsure) + (unsure == 1 ? " name" : " names") + " I was unsure about");
  // Returned before the full stop is added, so that compose_copy can recognise an empty body.
  if (line.empty()) return line;
  return upper_first(line) + ".";
}

OutcomeCopy compose_copy(std::string_view meeting_title, std::uint64_t decisions, std::uint64_t todos, std::uint64_t unsure,
                         const std::optional<std::string>& sent_to, const std::optional<SuggestedDestination>& suggestion) {
  OutcomeCopy copy;
  copy.title = std::string(meeting_title) + " is written up";
  copy.body = counts_line(decisions, todos, unsure);
  if (sent_to) {
    if (!copy.body.empty()) copy.body += " ";
    copy.body += "Sent to " + *sent_to + ".";
  }
  // Reached only with all counts at zero and nothing sent. With zero counts and a send to "Team",
  // the body is "Sent to Team."
  if (copy.body.empty()) copy.body = "Open it to read it.";
  // The condition groups as (sent_to or no suggestion). An outcome already sent gets the plain
  // open action even if a suggestion exists; otherwise the destination's id is appended to the
  // action type, so "abc" gives "outcome-ready-send:abc".
  copy.action_type_id = sent_to || !suggestion ? "outcome-ready-open" : "outcome-ready-send:" + suggestion->id;
  return copy;
}

}  // namespace app_lib::notifications::outcome_ready
