/*
 * Delivers usage events as JSON POSTs and keeps the client that sends them in a slot of the
 * application's managed state. An event passes from track_event or identify through the key filter
 * and the UTF-8 filter to ServiceClient::capture, which waits for the answer and hands back a
 * failure text that ends as a warning. The distinct id and the session each have their own mutex,
 * held just long enough to copy or change the value, so no lock is held during a request. identify
 * has to come before other events, since track_event drops an event while no user id is set.
 */
#include "analytics/analytics.h"

#include <nlohmann/json.hpp>

#include <array>
#include <iostream>
#include <string_view>

#include "context/app_config.h"
#include "context/build_settings.h"
#include "database/date_time.h"
#include "http/http_client.h"
#include "log/log.h"
#include "shell/app_handle.h"
#include "text/unicode.h"
#include "text/uuid.h"

// Build settings; empty unless the build names them (never committed).
#ifndef BRISEL_ANALYTICS_ENDPOINT_SETTING
#define BRISEL_ANALYTICS_ENDPOINT_SETTING ""
#endif
#ifndef BRISEL_ANALYTICS_KEY_SETTING
#define BRISEL_ANALYTICS_KEY_SETTING ""
#endif

namespace app_lib::analytics {

namespace {

namespace log = brisel_core::log;

// Compared as exact, case-sensitive key names; values are not looked at. A new property that could
// carry a name under another key needs its key added here, and the array size raised with it.
constexpr std::array<std::string_view, 13> kForbiddenKeys = {
    "path",       "filename",     "file_name",    "file_path",   "user_agent",   "meetingName",         "folder_path",
    "source_path", "device_name", "meetingTitle", "meeting_name", "meeting_title", "meeting_folder_path",
};

std::shared_ptr<brisel_core::sync::Clock> clock_or_system(std::shared_ptr<brisel_core::sync::Clock> clock) {
  if (clock) return clock;
  return brisel_core::sync::system_clock();
}

struct Slot {
  std::mutex mutex;
  std::shared_ptr<AnalyticsClient> client;
};

// The Slot is made on first use, once for each application's state, and the reference is valid
// only as long as that state keeps it.
Slot& slot(shell::AppHandle& app) { return *app.state().get_or_make<Slot>(); }

}  // namespace

// The clock stays null and the time-out keeps its default; the AnalyticsClient constructor later
// turns the null clock into the process-wide one.
AnalyticsSeams AnalyticsSeams::from_build() {
  AnalyticsSeams seams;
  seams.endpoint = context::build_settings::setting(BRISEL_ANALYTICS_ENDPOINT_SETTING, "BRISEL_ANALYTICS_ENDPOINT");
  seams.api_key = context::build_settings::setting(BRISEL_ANALYTICS_KEY_SETTING, "BRISEL_ANALYTICS_KEY");
  return seams;
}

ServiceClient::ServiceClient(std::string endpoint, std::string api_key, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), api_key_(std::move(api_key)) {
  brisel_core::http::ClientOptions options;
  // One time-out serves all three limits, so the total limit bounds the whole request: with 30 s,
  // a slow connect leaves less time for the answer.
  options.connect_timeout = timeout;
  options.no_data_timeout = timeout;
  options.total_timeout = timeout;
  options.max_body_bytes = 1024 * 1024;
  http_ = std::make_unique<brisel_core::http::HttpClient>(options);
}

// Defined here because the header only forward-declares HttpClient, and the unique_ptr needs the
// complete type to destroy it.
ServiceClient::~ServiceClient() = default;

std::optional<std::string> ServiceClient::capture(const UsageEvent& event) const {
  // "properties" starts as an empty object, so an event without properties still sends {} rather
  // than leaving the field out.
  nlohmann::json body = {{"api_key", api_key_}, {"event", event.event}, {"distinct_id", event.distinct_id},
                         {"properties", nlohmann::json::object()}};
  for (const auto& [key, value] : event.properties) body["properties"][key] = value;
  brisel_core::http::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  // The body holds the project key, so a redirect must not take it to another host.
  request.redirect_to_other_hosts = false;
  auto response = http_->send(request);
  // No answer at all gives the transport's message; an answer outside the success range, such as
  // 503, gives its status text. The answer's body is not used.
  if (!response) return response.error().message;
  if (!response->success()) return "the service answered " + brisel_core::http::status_text(response->status);
  return std::nullopt;
}

void sanitize_analytics_properties(Properties& properties) {
  for (std::string_view key : kForbiddenKeys) properties.erase(std::string(key));
}

std::string timestamp_now(const brisel_core::sync::Clock& clock) {
  return brisel_core::database::to_db_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

AnalyticsClient::AnalyticsClient(AnalyticsConfig config, const AnalyticsSeams& seams)
    : config_(std::move(config)), clock_(clock_or_system(seams.clock)) {
  // Without a service client, track_event and identify return at once, but a session can still be
  // started, ended and asked about.
  if (config_.enabled && !config_.api_key.empty() && !seams.endpoint.empty()) {
    client_ = std::make_shared<ServiceClient>(seams.endpoint, config_.api_key, seams.request_timeout);
  }
}

long long AnalyticsClient::seconds_since(brisel_core::sync::WallTime start) const {
  // Fractions are cut off: 90.9 s gives 90. This is wall time, so a system clock set back during a
  // session can make the result negative.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now() - start).count();
}

// Values must be valid UTF-8 to travel as JSON text; one that is not is left out with a warning.
static Properties addable(const Properties& properties, bool to_standard_error) {
  // JSON dump() throws on invalid UTF-8, so property text is checked before capture builds the
  // body. One bad entry costs only itself; the rest of the event is still sent.
  Properties out;
  for (const auto& [key, value] : properties) {
    if (!brisel_core::text::is_valid_utf8(key) || !brisel_core::text::is_valid_utf8(value)) {
      constexpr std::string_view reason = "the text is not valid UTF-8";
      if (to_standard_error) {
        std::cerr << "Failed to add property " << brisel_core::text::replace_invalid_utf8(key) << ": " << reason << "\n";
      } else {
        log::warn(kLogTarget, "Failed to add property {}: {}", brisel_core::text::replace_invalid_utf8(key), reason);
      }
      continue;
    }
    out.emplace(key, value);
  }
  return out;
}

void AnalyticsClient::track_event(const std::string& event_name, std::optional<Properties> properties) {
  // Quiet on purpose of the null client: nothing is logged and the user id is not even checked.
  if (!client_) return;
  std::optional<std::string> user_id;
  {
    std::lock_guard lock(user_mutex_);
    user_id = user_id_;
  }
  if (!user_id) {
    log::warn(kLogTarget, "Attempted to track event '{}' before user identification", event_name);
    return;
  }
  Properties props = properties.value_or(Properties{});
  sanitize_analytics_properties(props);
  // Set after the filter and by assignment, so it replaces any "app_version" the caller passed.
  props["app_version"] = std::string(context::kVersion);
  std::optional<UserSession> session;
  {
    std::lock_guard lock(session_mutex_);
    session = session_;
  }
  // A running session overrides the caller's own session values. One started at 10:00:00 gives an
  // event at 10:01:30 a "session_duration" of "90".
  if (session) {
    props["session_id"] = session->session_id;
    props["session_duration"] = std::to_string(seconds_since(session->started_at));
  }
  UsageEvent event{event_name, *user_id, addable(props, false)};
  if (auto failure = client_->capture(event)) log::warn(kLogTarget, "Failed to track event {}: {}", event_name, *failure);
}

void AnalyticsClient::identify(const std::string& user_id, std::optional<Properties> properties) {
  if (!client_) return;
  {
    std::lock_guard lock(user_mutex_);
    // Stored before the request, so a failed delivery still leaves the user identified for later
    // events.
    user_id_ = user_id;
  }
  Properties props = properties.value_or(Properties{});
  sanitize_analytics_properties(props);
  UsageEvent event{"$identify", user_id, addable(props, true)};
  if (auto failure = client_->capture(event)) std::cerr << "Failed to identify user: " << *failure << "\n";
}

// Replaces a running session without sending "session_ended" for it. The user id given here is
// kept in the session only; events carry the one set by identify, so before that call the start
// event is dropped while the session id is still returned.
std::string AnalyticsClient::start_session(const std::string& user_id) {
  UserSession session{"session_" + brisel_core::text::new_uuid_v4(), user_id, clock_->wall_now()};
  // Copied before the session is moved from below.
  std::string id = session.session_id;
  {
    std::lock_guard lock(session_mutex_);
    session_ = std::move(session);
  }
  track_event("session_started", Properties{{"session_id", id}, {"timestamp", timestamp_now(*clock_)}});
  return id;
}

void AnalyticsClient::end_session() {
  std::optional<UserSession> ended;
  {
    std::lock_guard lock(session_mutex_);
    // Taking the session out under the lock means that of two simultaneous calls only one sends
    // the end event. As track_event then finds no session, the id and duration are passed
    // explicitly below.
    ended.swap(session_);
  }
  if (!ended) return;
  track_event("session_ended", Properties{{"session_id", ended->session_id},
                                          {"session_duration", std::to_string(seconds_since(ended->started_at))},
                                          {"timestamp", timestamp_now(*clock_)}});
}

bool AnalyticsClient::is_session_active() const {
  std::lock_guard lock(session_mutex_);
  return session_.has_value();
}

void AnalyticsClient::track_daily_active_user() {
  std::optional<std::string> user_id;
  {
    std::lock_guard lock(user_mutex_);
    user_id = user_id_;
  }
  if (!user_id) {
    log::warn(kLogTarget, "Attempted to track daily active user before user identification");
    return;
  }
  // Floored to the UTC day, which can differ from the user's local date.
  auto day = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(clock_->wall_now()));
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  track_event("daily_active_user", Properties{{"user_id", *user_id}, {"date", date}, {"timestamp", timestamp_now(*clock_)}});
}

std::shared_ptr<AnalyticsClient> current_client(shell::AppHandle& app) {
  Slot& s = slot(app);
  std::lock_guard lock(s.mutex);
  return s.client;
}

void set_client(shell::AppHandle& app, std::shared_ptr<AnalyticsClient> client) {
  Slot& s = slot(app);
  std::shared_ptr<AnalyticsClient> old;
  {
    std::lock_guard lock(s.mutex);
    old = std::exchange(s.client, std::move(client));
  }
  // The old client is let go outside the lock; a command still holding it finishes with it.
}

bool is_enabled(shell::AppHandle& app) {
  auto client = current_client(app);
  // An enabled client that was built without a key or address counts as not enabled, since it
  // cannot send.
  return client && client->config().enabled && client->has_service_client();
}

}  // namespace app_lib::analytics
