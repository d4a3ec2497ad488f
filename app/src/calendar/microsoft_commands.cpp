#include "calendar/microsoft_commands.h"

#include <nlohmann/json.hpp>

#include "calendar/microsoft.h"
#include "calendar/microsoft_events.h"
#include "calendar/microsoft_oauth.h"
#include "calendar/microsoft_state.h"
#include "calendar/provider.h"
#include "calendar/sign_in.h"
#include "calendar/suggestions.h"
#include "database/repositories/microsoft_calendar.h"
#include "ipc/command_kit.h"
// The application's AppState (this folder has a state.h of its own).
#include "database/state.h"

namespace app_lib::calendar::microsoft_commands {
namespace {

namespace microsoft = brisel_core::calendar::microsoft;
using brisel_core::database::models::MicrosoftCalendarConnection;
using brisel_core::database::repositories::microsoft_calendar::MicrosoftCalendarRepository;
using AppStateArg = ipc::State<app_lib::state::AppState>;
using SecretsArg = ipc::State<brisel_core::secrets::SecretStore>;

// The Microsoft application registers "localhost" without a path; the listener still binds the
// IPv4 loopback address only.
std::string redirect_uri(std::uint16_t port) { return "http://localhost:" + std::to_string(port); }

// Adapts the shared signature, which passes the whole attempt, to a call that wants separate
// strings. Client id and redirect address come from the attempt, so they equal those sent in the
// authorization request.
std::expected<microsoft_oauth::TokenResponse, std::string> exchange(const sign_in::Attempt& attempt, const std::string& code,
                                                                    const CalendarSeams& seams) {
  return microsoft_oauth::exchange_code_for_tokens(attempt.client_id, code, attempt.pkce.verifier, attempt.redirect_uri, seams);
}

// Designated initializers must keep the order in which `Provider` declares its fields, so a new
// field goes in at the matching place. The functions are held as plain pointers, which carry no
// default arguments, so a call through `exchange` or `refresh` has to pass the seams. `load` is a
// template instance: the repository read and the e-mail member are fixed at compile time, so a
// Microsoft row comes out as a `StoredConnection` without any captured state.
const provider::Provider kMicrosoft{
    .log_target = "app_lib::calendar::microsoft_commands",
    .source = "microsoft",
    .client_id_variable = "BRISEL_MICROSOFT_CLIENT_ID",
    .client_id_unset = "Microsoft Calendar: BRISEL_MICROSOFT_CLIENT_ID is not set",
    .unavailable = "Microsoft Outlook Calendar isn't available in this version of Brisel.",
    .busy = "A Microsoft Calendar connection attempt is already in progress",
    .listener = &microsoft_oauth::kListener,
    .redirect_uri = redirect_uri,
    .authorization_url = microsoft::build_authorization_url,
    .browser_failure = "Failed to open browser for Microsoft sign-in: {}",
    .exchange = exchange,
    .no_refresh_token = "Microsoft did not return a refresh token. Please try connecting again.",
    .fetch_email = microsoft_oauth::fetch_account_email,
    .event = "microsoft-calendar-connected",
    .failure_log = "Microsoft Calendar connect flow failed: {}",
    .load = provider::load<MicrosoftCalendarConnection, MicrosoftCalendarRepository::get_connection,
                           &MicrosoftCalendarConnection::microsoft_account_email>,
    .store = MicrosoftCalendarRepository::upsert_connection,
    .update = MicrosoftCalendarRepository::update_access_token,
    .remove = MicrosoftCalendarRepository::delete_connection,
    .refresh = microsoft_oauth::refresh_access_token,
    // Microsoft offers no revocation endpoint: disconnecting only forgets the account here.
    .revoke = nullptr,
    .revoke_failure = {},
    .list_events = microsoft::list_events_in_window,
    .best_matching_event = microsoft::best_matching_event,
};

// The lock lives in managed state, so separate calls contend for the same one: while a first
// attempt waits for the browser, a second gets the `busy` text.
std::expected<std::string, std::string> api_connect_microsoft_calendar(shell::AppHandle& app, AppStateArg state, SecretsArg secrets,
                                                                       ipc::State<microsoft_state::MicrosoftCalendarOAuthState> oauth_state) {
  return sign_in::connect(kMicrosoft, oauth_state->lock, app, *state->pool(), *secrets);
}

// Takes no app handle, because the status is asked for without seams.
std::expected<nlohmann::json, std::string> api_get_microsoft_calendar_connection_status(AppStateArg state, SecretsArg secrets) {
  return connections::status(kMicrosoft, *state->pool(), *secrets);
}

std::expected<void, std::string> api_disconnect_microsoft_calendar(shell::AppHandle& app, AppStateArg state, SecretsArg secrets) {
  return connections::disconnect(kMicrosoft, *state->pool(), *secrets, CalendarSeams::of(app));
}

// The suffix keeps this wrapper apart from the public function it calls; the table registers the
// command without it.
std::expected<std::vector<UpcomingCalendarEvent>, std::string> api_get_upcoming_microsoft_calendar_events_command(shell::AppHandle& app,
                                                                                                                 AppStateArg state,
                                                                                                                 SecretsArg secrets,
                                                                                                                 std::optional<std::size_t> limit) {
  return api_get_upcoming_microsoft_calendar_events(*state->pool(), *secrets, limit, CalendarSeams::of(app));
}

std::expected<nlohmann::json, std::string> api_get_microsoft_calendar_attendee_suggestions(shell::AppHandle& app, AppStateArg state,
                                                                                           SecretsArg secrets, std::string meeting_id) {
  return suggestions::for_meeting(kMicrosoft, *state->pool(), *secrets, meeting_id, CalendarSeams::of(app));
}

}  // namespace

// Takes no lock and logs no failure itself, unlike the connect command, which goes through
// `sign_in::connect`. Two calls without the lock would run two attempts side by side.
std::expected<std::string, std::string> connect_microsoft_calendar_flow(shell::AppHandle& app, brisel_core::database::Pool& pool,
                                                                        brisel_core::secrets::SecretStore& secrets) {
  return sign_in::run_attempt(kMicrosoft, app, pool, secrets);
}

std::expected<std::string, std::string> get_valid_access_token(brisel_core::database::Pool& pool, brisel_core::secrets::SecretStore& secrets,
                                                               MicrosoftCalendarConnection connection, const CalendarSeams& seams) {
  // `connection` is taken by value and moved, so its strings pass into the `StoredConnection`
  // without a copy; the member pointer says which field holds the e-mail.
  return connections::valid_access_token(
      kMicrosoft, pool, secrets, provider::stored(std::move(connection), &MicrosoftCalendarConnection::microsoft_account_email), seams);
}

std::expected<std::vector<UpcomingCalendarEvent>, std::string> api_get_upcoming_microsoft_calendar_events(
    brisel_core::database::Pool& pool, brisel_core::secrets::SecretStore& secrets, std::optional<std::size_t> limit,
    const CalendarSeams& seams) {
  return upcoming::upcoming_events(kMicrosoft, pool, secrets, limit, seams);
}

// True means that the client id variable is set and valid UTF-8, not that Microsoft accepts the
// id.
bool sign_in_available() { return provider::sign_in_available(kMicrosoft); }

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_connect_microsoft_calendar", Mode::Async, Area::Calendar, api_connect_microsoft_calendar));
  table.add(ipc::command("api_get_microsoft_calendar_connection_status", Mode::Async, Area::Calendar,
                         api_get_microsoft_calendar_connection_status));
  table.add(ipc::command("api_disconnect_microsoft_calendar", Mode::Async, Area::Calendar, api_disconnect_microsoft_calendar));
  // The trailing string names the command's plain value parameter, here `limit`; app handle and
  // state parameters get no name. A renamed argument must change here too.
  table.add(ipc::command("api_get_upcoming_microsoft_calendar_events", Mode::Async, Area::Calendar, api_get_upcoming_microsoft_calendar_events_command, "limit"));
  table.add(ipc::command("api_get_microsoft_calendar_attendee_suggestions", Mode::Async, Area::Calendar, api_get_microsoft_calendar_attendee_suggestions, "meeting_id"));
}

}  // namespace app_lib::calendar::microsoft_commands
