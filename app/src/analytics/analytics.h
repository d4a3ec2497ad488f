// Usage analytics: the client that sends product-usage events to the analytics service while the
// user shares usage data, and the application's slot that holds it.
//
// The pages hold the user's consent; the back end stores nothing. The distinct user id, the
// analytics session and the client live in memory only. No event failure ever reaches a caller:
// a missing service client, a missing distinct id, a property that cannot be sent and a failed
// delivery all end in success with a warning.
//
// Wire shape (ours): one POST per event to the ingestion address, body a JSON object
//   {"api_key": <project key>, "event": <name>, "distinct_id": <id>, "properties": {<text>: <text>, ...}}
// with Content-Type application/json. Any 2xx answer is delivered; anything else, or no answer
// within the request time-out (30 s), is a failed delivery. Events are never retried or stored.
//
// The ingestion address and the project key are build settings (empty by default: no service
// client, nothing sent). A program built to let the environment replace them
// (context/build_settings.h) reads BRISEL_ANALYTICS_ENDPOINT and BRISEL_ANALYTICS_KEY, so the
// end-to-end tests can point it at a fake server.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sync/clock.h"

namespace app_lib::shell {
class AppHandle;
}

namespace brisel_core::http {
class HttpClient;
}

namespace app_lib::analytics {

using Properties = std::map<std::string, std::string>;

inline constexpr const char* kLogTarget = "app_lib::analytics::analytics";
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::string_view kNotInitialized = "Analytics client not initialized";

struct AnalyticsConfig {
  std::string api_key;
  bool enabled = false;
};

struct UserSession {
  std::string session_id;  // "session_" + a lower-case version 4 UUID, 44 characters
  std::string user_id;
  brisel_core::sync::WallTime started_at;
};

// Where events go and on which clock session times run. Tests register their own as managed
// state of the application (a fake server on 127.0.0.1, a manual clock); otherwise the build's.
struct AnalyticsSeams {
  std::string endpoint;
  std::string api_key;
  std::shared_ptr<brisel_core::sync::Clock> clock;  // null: the process-wide clock
  std::chrono::milliseconds request_timeout = kRequestTimeout;

  // The build settings (and the environment over them, in a program built to allow it).
  static AnalyticsSeams from_build();
};

// One event as handed to the service.
struct UsageEvent {
  std::string event;
  std::string distinct_id;
  Properties properties;
};

// Sends events to the ingestion address, one POST each, waiting for the answer.
class ServiceClient {
 public:
  ServiceClient(std::string endpoint, std::string api_key, std::chrono::milliseconds timeout);
  ~ServiceClient();
  // Empty on delivery; else why it failed (never the key).
  std::optional<std::string> capture(const UsageEvent& event) const;

 private:
  std::string endpoint_;
  std::string api_key_;
  std::unique_ptr<brisel_core::http::HttpClient> http_;
};

// Removes the thirteen keys that could carry names of files, meetings or devices.
void sanitize_analytics_properties(Properties& properties);

// The current UTC time as RFC 3339 with "+00:00".
std::string timestamp_now(const brisel_core::sync::Clock& clock);

class AnalyticsClient {
 public:
  // `endpoint` is where the service client sends; it is created only when the configuration is
  // enabled and has a key (and an address to send to).
  AnalyticsClient(AnalyticsConfig config, const AnalyticsSeams& seams);

  const AnalyticsConfig& config() const { return config_; }
  bool has_service_client() const { return client_ != nullptr; }
  brisel_core::sync::Clock& clock() const { return *clock_; }

  void track_event(const std::string& event_name, std::optional<Properties> properties = std::nullopt);
  void identify(const std::string& user_id, std::optional<Properties> properties = std::nullopt);
  std::string start_session(const std::string& user_id);
  void end_session();
  bool is_session_active() const;
  void track_daily_active_user();

 private:
  long long seconds_since(brisel_core::sync::WallTime start) const;

  AnalyticsConfig config_;
  std::shared_ptr<brisel_core::sync::Clock> clock_;
  std::shared_ptr<const ServiceClient> client_;
  mutable std::mutex user_mutex_;
  std::optional<std::string> user_id_;
  mutable std::mutex session_mutex_;
  std::optional<UserSession> session_;
};

// The application's client slot (in its managed state): another application of the process
// neither sends through it nor learns whether this one shares usage data. Its lock is held only
// while a handle is copied.
std::shared_ptr<AnalyticsClient> current_client(shell::AppHandle& app);
void set_client(shell::AppHandle& app, std::shared_ptr<AnalyticsClient> client);

// Whether the slot holds an enabled client with a service client.
bool is_enabled(shell::AppHandle& app);

}  // namespace app_lib::analytics
