#include "calendar/microsoft_commands.h"

#include <nlohmann/json.hpp>

#include "calendar/microsoft.h"
#include "calendar/microsoft_oauth.h"
#include "calendar/microsoft_state.h"
#include "calendar/sign_in.h"
#include "database/repositories/microsoft_calendar.h"
#include "calendar/suggestions.h"
#include "database/repositories/meeting.h"
#include "ipc/command_kit.h"
// The application's AppState (this folder has a state.h of its own).
#include "../state.h"

namespace app_lib::calendar::microsoft_commands {
namespace {

using brisel_core::database::repositories::microsoft_calendar::MicrosoftCalendarRepository;
using AppStateArg = ipc::State<app_lib::state::AppState>;
using SecretsArg = ipc::State<brisel_core::secrets::SecretStore>;

constexpr std::string_view kTarget = "app_lib::calendar::microsoft_commands";
constexpr const char* kClientIdVariable = "BRISEL_MICROSOFT_CLIENT_ID";
constexpr std::string_view kClientIdUnset = "Microsoft Calendar: BRISEL_MICROSOFT_CLIENT_ID is not set";
constexpr std::string_view kUnavailable = "Microsoft Outlook Calendar isn't available in this version of Brisel.";

// The Microsoft application registers "localhost" without a path; the listener still binds the
// IPv4 loopback address only.
std::string redirect_uri(std::uint16_t port) { return "http://localhost:" + std::to_string(port); }

std::expected<microsoft_oauth::TokenResponse, std::string> exchange(const sign_in::Attempt& attempt, const std::string& code,
                                                                    const CalendarSeams& seams) {
  return microsoft_oauth::exchange_code_for_tokens(attempt.client_id, code, attempt.pkce.verifier, attempt.redirect_uri, seams);
}

std::expected<std::string, std::string> fetch_email(std::string_view access_token, const CalendarSeams& seams) {
  return microsoft_oauth::fetch_account_email(access_token, seams);
}

std::expected<microsoft_oauth::TokenResponse, std::string> refresh(const std::string& client_id, const std::string& refresh_token,
                                                                   const CalendarSeams& seams) {
  return microsoft_oauth::refresh_access_token(client_id, refresh_token, seams);
}

const sign_in::Provider kMicrosoft{
    .log_target = kTarget,
    .busy = "A Microsoft Calendar connection attempt is already in progress",
    .client_id_variable = kClientIdVariable,
    .client_id_unset = kClientIdUnset,
    .unavailable = kUnavailable,
    .listener = &microsoft_oauth::kListener,
    .redirect_uri = redirect_uri,
    .authorization_url = brisel_core::calendar::microsoft::build_authorization_url,
    .browser_failure = "Failed to open browser for Microsoft sign-in: {}",
    .exchange = exchange,
    .no_refresh_token = "Microsoft did not return a refresh token. Please try connecting again.",
    .fetch_email = fetch_email,
    .store = MicrosoftCalendarRepository::upsert_connection,
    .event = "microsoft-calendar-connected",
    .failure_log = "Microsoft Calendar connect flow failed: {}",
};

const connections::RefreshProvider kMicrosoftRefresh{
    .log_target = kTarget,
    .client_id_variable = kClientIdVariable,
    .client_id_unset = kClientIdUnset,
    .unavailable = kUnavailable,
    .refresh = refresh,
    .update = MicrosoftCalendarRepository::update_access_token,
};

std::expected<std::string, std::string> api_connect_microsoft_calendar(shell::AppHandle& app, AppStateArg state, SecretsArg secrets,
                                                                       ipc::State<microsoft_state::MicrosoftCalendarOAuthState> oauth_state) {
  return sign_in::connect(kMicrosoft, oauth_state->lock, app, *state->pool(), *secrets);
}

std::expected<nlohmann::json, std::string> api_get_microsoft_calendar_connection_status(AppStateArg state, SecretsArg secrets) {
  auto connection = MicrosoftCalendarRepository::get_connection(*state->pool(), *secrets);
  if (!connection) return std::unexpected("Failed to load calendar connection: " + connection.error().display());
  if (!*connection) return nlohmann::json(nullptr);
  return nlohmann::json(CalendarConnectionStatus{(*connection)->microsoft_account_email, (*connection)->connected_at});
}

// Microsoft offers no revocation endpoint: disconnecting only forgets the account here.
std::expected<void, std::string> api_disconnect_microsoft_calendar(AppStateArg state, SecretsArg secrets) {
  if (auto deleted = MicrosoftCalendarRepository::delete_connection(*state->pool(), *secrets); !deleted) {
    return std::unexpected("Failed to remove calendar connection: " + deleted.error().display());
  }
  return {};
}

std::expected<std::vector<UpcomingCalendarEvent>, std::string> api_get_upcoming_microsoft_calendar_events_command(shell::AppHandle& app, AppStateArg state,
                                                                             SecretsArg secrets, std::optional<std::size_t> limit) {
  return api_get_upcoming_microsoft_calendar_events(*state->pool(), *secrets, limit, CalendarSeams::of(app));
}

// Null whenever no suggestion can be made: no such meeting, no recording times, no connection, no
// event in the window, or an event without attendees.
std::expected<nlohmann::json, std::string> api_get_microsoft_calendar_attendee_suggestions(shell::AppHandle& app, AppStateArg state, SecretsArg secrets,
                                                                std::string meeting_id) {
  auto& pool = *state->pool();
  const auto seams = CalendarSeams::of(app);
  auto meeting = brisel_core::database::repositories::meeting::MeetingsRepository::get_meeting_metadata(pool, meeting_id);
  if (!meeting) return std::unexpected("Failed to load meeting: " + meeting.error().display());
  if (!*meeting) return nlohmann::json(nullptr);
  const auto times = suggestions::recording_times(**meeting);
  if (!times) return nlohmann::json(nullptr);
  const auto [start, end] = *times;
  auto connection = MicrosoftCalendarRepository::get_connection(pool, *secrets);
  if (!connection) return std::unexpected("Failed to load calendar connection: " + connection.error().display());
  if (!*connection) return nlohmann::json(nullptr);
  const std::string account_email = (*connection)->microsoft_account_email;
  auto token = get_valid_access_token(pool, *secrets, std::move(**connection), seams);
  if (!token) return std::unexpected(token.error());
  auto events = brisel_core::calendar::microsoft::list_events_in_window(seams.endpoints(), *token, start - suggestions::kMatchTolerance,
                                                                        end + suggestions::kMatchTolerance, account_email,
                                                                        seams.request_timeout);
  if (!events) return std::unexpected(events.error());
  auto found = suggestions::from_event(brisel_core::calendar::microsoft::best_matching_event(*events, start, end));
  return found ? nlohmann::json(*found) : nlohmann::json(nullptr);
}

}  // namespace

std::expected<std::string, std::string> connect_microsoft_calendar_flow(shell::AppHandle& app, brisel_core::database::Pool& pool,
                                                                        brisel_core::secrets::SecretStore& secrets) {
  return sign_in::run_attempt(kMicrosoft, app, pool, secrets);
}

std::expected<std::string, std::string> get_valid_access_token(brisel_core::database::Pool& pool, brisel_core::secrets::SecretStore& secrets,
                                                               brisel_core::database::models::MicrosoftCalendarConnection connection,
                                                               const CalendarSeams& seams) {
  return connections::valid_access_token(kMicrosoftRefresh, pool, secrets, std::move(connection.access_token), connection.refresh_token,
                                         connection.token_expires_at, seams);
}

std::expected<std::vector<UpcomingCalendarEvent>, std::string> api_get_upcoming_microsoft_calendar_events(brisel_core::database::Pool& pool,
                                                                     brisel_core::secrets::SecretStore& secrets,
                                                                     std::optional<std::size_t> limit, const CalendarSeams& seams) {
  auto connection = MicrosoftCalendarRepository::get_connection(pool, secrets);
  if (!connection) return std::unexpected("Failed to load calendar connection: " + connection.error().display());
  if (!*connection) return std::vector<UpcomingCalendarEvent>{};
  const std::string account_email = (*connection)->microsoft_account_email;
  auto token = get_valid_access_token(pool, secrets, std::move(**connection), seams);
  if (!token) return std::unexpected(token.error());
  const auto now = connections::wall_now(seams);
  auto events = brisel_core::calendar::microsoft::list_events_in_window(seams.endpoints(), *token, now, now + upcoming::kLookAhead,
                                                                        account_email, seams.request_timeout);
  if (!events) return std::unexpected(events.error());
  return upcoming::still_to_come(*events, now, limit.value_or(upcoming::kDefaultLimit), "microsoft");
}

bool sign_in_available() { return credential(kClientIdVariable).has_value(); }

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_connect_microsoft_calendar", Mode::Async, Area::Calendar, api_connect_microsoft_calendar));
  table.add(ipc::command("api_get_microsoft_calendar_connection_status", Mode::Async, Area::Calendar,
                         api_get_microsoft_calendar_connection_status));
  table.add(ipc::command("api_disconnect_microsoft_calendar", Mode::Async, Area::Calendar, api_disconnect_microsoft_calendar));
  table.add(ipc::command("api_get_upcoming_microsoft_calendar_events", Mode::Async, Area::Calendar, api_get_upcoming_microsoft_calendar_events_command, "limit"));
  table.add(ipc::command("api_get_microsoft_calendar_attendee_suggestions", Mode::Async, Area::Calendar, api_get_microsoft_calendar_attendee_suggestions, "meeting_id"));
}

}  // namespace app_lib::calendar::microsoft_commands
