#include "calendar/commands.h"

#include <nlohmann/json.hpp>

#include "calendar/google.h"
#include "calendar/google_oauth.h"
#include "calendar/microsoft_commands.h"
#include "calendar/sign_in.h"
#include "calendar/state.h"
#include "database/repositories/calendar.h"
#include "calendar/suggestions.h"
#include "database/repositories/meeting.h"
#include "ipc/command_kit.h"
#include "log/log.h"
// The application's AppState (this folder has a state.h of its own).
#include "../state.h"

namespace app_lib::calendar::commands {
namespace {

namespace log = brisel_core::log;
using brisel_core::database::repositories::calendar::CalendarRepository;
using AppStateArg = ipc::State<app_lib::state::AppState>;
using SecretsArg = ipc::State<brisel_core::secrets::SecretStore>;

constexpr std::string_view kTarget = "app_lib::calendar::commands";
constexpr const char* kClientIdVariable = "BRISEL_GOOGLE_CLIENT_ID";
constexpr const char* kClientSecretVariable = "BRISEL_GOOGLE_CLIENT_SECRET";
constexpr std::string_view kClientIdUnset = "Google Calendar: BRISEL_GOOGLE_CLIENT_ID is not set";
constexpr std::string_view kUnavailable = "Google Calendar isn't available in this version of Brisel.";

std::string redirect_uri(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/callback"; }

// The secret is read only once the user has consented, so a missing one still shows the page.
std::expected<oauth::TokenResponse, std::string> exchange(const sign_in::Attempt& attempt, const std::string& code, const CalendarSeams& seams) {
  auto secret = credential(kClientSecretVariable);
  if (!secret) return std::unexpected(missing_client_secret());
  return oauth::exchange_code_for_tokens(attempt.client_id, code, attempt.pkce.verifier, attempt.redirect_uri, *secret, seams);
}

std::expected<std::string, std::string> fetch_email(std::string_view access_token, const CalendarSeams& seams) {
  return oauth::fetch_account_email(access_token, seams);
}

std::expected<oauth::TokenResponse, std::string> refresh(const std::string& client_id, const std::string& refresh_token,
                                                         const CalendarSeams& seams) {
  auto secret = credential(kClientSecretVariable);
  if (!secret) return std::unexpected(missing_client_secret());
  return oauth::refresh_access_token(client_id, *secret, refresh_token, seams);
}

const sign_in::Provider kGoogle{
    .log_target = kTarget,
    .busy = "A Google Calendar connection attempt is already in progress",
    .client_id_variable = kClientIdVariable,
    .client_id_unset = kClientIdUnset,
    .unavailable = kUnavailable,
    .listener = &oauth::kListener,
    .redirect_uri = redirect_uri,
    .authorization_url = brisel_core::calendar::google::build_authorization_url,
    .browser_failure = "Failed to open browser for Google sign-in: {}",
    .exchange = exchange,
    .no_refresh_token = "Google did not return a refresh token. Please try connecting again.",
    .fetch_email = fetch_email,
    .store = CalendarRepository::upsert_connection,
    .event = "calendar-connected",
    .failure_log = "Google Calendar connect flow failed: {}",
};

const connections::RefreshProvider kGoogleRefresh{
    .log_target = kTarget,
    .client_id_variable = kClientIdVariable,
    .client_id_unset = kClientIdUnset,
    .unavailable = kUnavailable,
    .refresh = refresh,
    .update = CalendarRepository::update_access_token,
};

std::expected<std::string, std::string> api_connect_google_calendar(shell::AppHandle& app, AppStateArg state, SecretsArg secrets,
                                                                    ipc::State<state::CalendarOAuthState> oauth_state) {
  return sign_in::connect(kGoogle, oauth_state->lock, app, *state->pool(), *secrets);
}

std::expected<nlohmann::json, std::string> api_get_calendar_connection_status(AppStateArg state, SecretsArg secrets) {
  auto connection = CalendarRepository::get_connection(*state->pool(), *secrets);
  if (!connection) return std::unexpected("Failed to load calendar connection: " + connection.error().display());
  if (!*connection) return nlohmann::json(nullptr);
  return nlohmann::json(CalendarConnectionStatus{(*connection)->google_account_email, (*connection)->connected_at});
}

std::expected<void, std::string> api_disconnect_google_calendar(shell::AppHandle& app, AppStateArg state, SecretsArg secrets) {
  auto connection = CalendarRepository::get_connection(*state->pool(), *secrets);
  if (!connection) return std::unexpected("Failed to load calendar connection: " + connection.error().display());
  if (*connection) {
    // Forgetting the account locally matters more than telling Google: a failed revocation
    // only warns.
    if (auto revoked = oauth::revoke_token((*connection)->access_token, CalendarSeams::of(app)); !revoked) {
      log::warn(kTarget, "Failed to revoke Google Calendar token on disconnect: {}", revoked.error());
    }
  }
  if (auto deleted = CalendarRepository::delete_connection(*state->pool(), *secrets); !deleted) {
    return std::unexpected("Failed to remove calendar connection: " + deleted.error().display());
  }
  return {};
}

std::expected<std::vector<UpcomingCalendarEvent>, std::string> api_get_upcoming_calendar_events_command(shell::AppHandle& app, AppStateArg state,
                                                                             SecretsArg secrets, std::optional<std::size_t> limit) {
  return api_get_upcoming_calendar_events(*state->pool(), *secrets, limit, CalendarSeams::of(app));
}

// Null whenever no suggestion can be made: no such meeting, no recording times, no connection, no
// event in the window, or an event without attendees.
std::expected<nlohmann::json, std::string> api_get_calendar_attendee_suggestions(shell::AppHandle& app, AppStateArg state, SecretsArg secrets,
                                                                std::string meeting_id) {
  auto& pool = *state->pool();
  const auto seams = CalendarSeams::of(app);
  auto meeting = brisel_core::database::repositories::meeting::MeetingsRepository::get_meeting_metadata(pool, meeting_id);
  if (!meeting) return std::unexpected("Failed to load meeting: " + meeting.error().display());
  if (!*meeting) return nlohmann::json(nullptr);
  const auto times = suggestions::recording_times(**meeting);
  if (!times) return nlohmann::json(nullptr);
  const auto [start, end] = *times;
  auto connection = CalendarRepository::get_connection(pool, *secrets);
  if (!connection) return std::unexpected("Failed to load calendar connection: " + connection.error().display());
  if (!*connection) return nlohmann::json(nullptr);
  auto token = get_valid_access_token(pool, *secrets, std::move(**connection), seams);
  if (!token) return std::unexpected(token.error());
  auto events = brisel_core::calendar::google::list_events_in_window(seams.endpoints(), *token, start - suggestions::kMatchTolerance,
                                                                     end + suggestions::kMatchTolerance, seams.request_timeout);
  if (!events) return std::unexpected(events.error());
  auto found = suggestions::from_event(brisel_core::calendar::google::best_matching_event(*events, start, end));
  return found ? nlohmann::json(*found) : nlohmann::json(nullptr);
}

}  // namespace

std::expected<std::string, std::string> connect_google_calendar_flow(shell::AppHandle& app, brisel_core::database::Pool& pool,
                                                                     brisel_core::secrets::SecretStore& secrets) {
  return sign_in::run_attempt(kGoogle, app, pool, secrets);
}

std::string missing_client_secret() {
  log::warn(kTarget, "Google Calendar: BRISEL_GOOGLE_CLIENT_SECRET is not set");
  return std::string(kUnavailable);
}

std::expected<std::string, std::string> get_valid_access_token(brisel_core::database::Pool& pool, brisel_core::secrets::SecretStore& secrets,
                                                               brisel_core::database::models::GoogleCalendarConnection connection,
                                                               const CalendarSeams& seams) {
  return connections::valid_access_token(kGoogleRefresh, pool, secrets, std::move(connection.access_token), connection.refresh_token,
                                         connection.token_expires_at, seams);
}

std::expected<std::vector<UpcomingCalendarEvent>, std::string> api_get_upcoming_calendar_events(brisel_core::database::Pool& pool,
                                                                     brisel_core::secrets::SecretStore& secrets,
                                                                     std::optional<std::size_t> limit, const CalendarSeams& seams) {
  auto connection = CalendarRepository::get_connection(pool, secrets);
  if (!connection) return std::unexpected("Failed to load calendar connection: " + connection.error().display());
  if (!*connection) return std::vector<UpcomingCalendarEvent>{};
  auto token = get_valid_access_token(pool, secrets, std::move(**connection), seams);
  if (!token) return std::unexpected(token.error());
  const auto now = connections::wall_now(seams);
  auto events = brisel_core::calendar::google::list_events_in_window(seams.endpoints(), *token, now, now + upcoming::kLookAhead,
                                                                     seams.request_timeout);
  if (!events) return std::unexpected(events.error());
  return upcoming::still_to_come(*events, now, limit.value_or(upcoming::kDefaultLimit), "google");
}

bool sign_in_available() { return credential(kClientIdVariable).has_value(); }

namespace {

// Which of the two sign-ins this build can start, so that the pages never offer one that can only
// fail: a build without a provider's client id has no way to reach it.
nlohmann::json api_get_calendar_sign_in_availability() {
  return nlohmann::json{{"google", sign_in_available()}, {"microsoft", microsoft_commands::sign_in_available()}};
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_connect_google_calendar", Mode::Async, Area::Calendar, api_connect_google_calendar));
  table.add(ipc::command("api_get_calendar_connection_status", Mode::Async, Area::Calendar, api_get_calendar_connection_status));
  table.add(ipc::command("api_get_calendar_sign_in_availability", Mode::Async, Area::Calendar, api_get_calendar_sign_in_availability));
  table.add(ipc::command("api_disconnect_google_calendar", Mode::Async, Area::Calendar, api_disconnect_google_calendar));
  table.add(ipc::command("api_get_upcoming_calendar_events", Mode::Async, Area::Calendar, api_get_upcoming_calendar_events_command, "limit"));
  table.add(ipc::command("api_get_calendar_attendee_suggestions", Mode::Async, Area::Calendar, api_get_calendar_attendee_suggestions, "meeting_id"));
}

}  // namespace app_lib::calendar::commands
