/*
 * Binds the provider-neutral calendar code to Google and exposes it as IPC commands. kGoogle
 * gathers Google's texts, credentials' names, storage functions and OAuth calls in one table, and
 * nearly every function here passes that table to a shared module: sign_in, connections, upcoming
 * or suggestions. The handlers in the unnamed namespace unwrap the injected application state and
 * forward to those modules, while the public functions take a pool and secret store directly for
 * callers outside IPC. register_commands ties the handlers to the names under which they are
 * called.
 */
#include "calendar/commands.h"

#include <nlohmann/json.hpp>

#include "calendar/google.h"
#include "calendar/google_events.h"
#include "calendar/google_oauth.h"
#include "calendar/microsoft_commands.h"
#include "calendar/provider.h"
#include "calendar/sign_in.h"
#include "calendar/state.h"
#include "calendar/suggestions.h"
#include "database/repositories/calendar.h"
#include "ipc/command_kit.h"
#include "log/log.h"
// The application's AppState (this folder has a state.h of its own).
#include "database/state.h"

namespace app_lib::calendar::commands {
namespace {

namespace log = brisel_core::log;
namespace google = brisel_core::calendar::google;
using brisel_core::database::models::GoogleCalendarConnection;
using brisel_core::database::repositories::calendar::CalendarRepository;
using AppStateArg = ipc::State<app_lib::state::AppState>;
using SecretsArg = ipc::State<brisel_core::secrets::SecretStore>;

constexpr std::string_view kTarget = "app_lib::calendar::commands";
constexpr const char* kClientIdVariable = "BRISEL_GOOGLE_CLIENT_ID";
constexpr const char* kClientSecretVariable = "BRISEL_GOOGLE_CLIENT_SECRET";
// Names the variable, unlike kUnavailable below, which is worded for the person using the app.
// Both go into kGoogle.
constexpr std::string_view kClientIdUnset = "Google Calendar: BRISEL_GOOGLE_CLIENT_ID is not set";
constexpr std::string_view kUnavailable = "Google Calendar isn't available in this version of Brisel.";

std::string redirect_uri(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/callback"; }

// The secret is read only once the user has consented, so a missing one still shows the page.
std::expected<oauth::TokenResponse, std::string> exchange(const sign_in::Attempt& attempt, const std::string& code, const CalendarSeams& seams) {
  auto secret = credential(kClientSecretVariable);
  if (!secret) return std::unexpected(missing_client_secret());
  // The verifier and redirect URI come from the same attempt that built the authorization URL.
  // OAuth requires this: the server checks the verifier against the challenge sent earlier and
  // expects the same redirect URI again.
  return oauth::exchange_code_for_tokens(attempt.client_id, code, attempt.pkce.verifier, attempt.redirect_uri, *secret, seams);
}

// Client id and refresh token are both plain strings, so swapping them would still compile. Note
// that the call below takes the secret between the two. Without a secret no request is made.
std::expected<oauth::TokenResponse, std::string> refresh(const std::string& client_id, const std::string& refresh_token,
                                                         const CalendarSeams& seams) {
  auto secret = credential(kClientSecretVariable);
  if (!secret) return std::unexpected(missing_client_secret());
  return oauth::refresh_access_token(client_id, *secret, refresh_token, seams);
}

// Adapts Google's listing call to the signature the provider table expects, dropping the account
// e-mail that Google's call has no use for.
provider::Events list_events(const brisel_core::calendar::endpoints::Endpoints& endpoints, std::string_view access_token,
                             brisel_core::database::DateTimeUtc window_start, brisel_core::database::DateTimeUtc window_end,
                             std::string_view /*account_email: Google marks the account's own entries itself*/,
                             std::chrono::milliseconds timeout) {
  return google::list_events_in_window(endpoints, access_token, window_start, window_end, timeout);
}

// Designated initializers must follow the order in which Provider declares its members, so a new
// entry goes where the struct has it, not at the end. Texts with "{}" have a place for the cause
// and should keep it. The load entry names the e-mail member of Google's connection model, because
// the shared code does not know that model's field; get_valid_access_token passes the same member
// for the same reason.
const provider::Provider kGoogle{
    .log_target = kTarget,
    .source = "google",
    .client_id_variable = kClientIdVariable,
    .client_id_unset = kClientIdUnset,
    .unavailable = kUnavailable,
    .busy = "A Google Calendar connection attempt is already in progress",
    .listener = &oauth::kListener,
    .redirect_uri = redirect_uri,
    .authorization_url = google::build_authorization_url,
    .browser_failure = "Failed to open browser for Google sign-in: {}",
    .exchange = exchange,
    .no_refresh_token = "Google did not return a refresh token. Please try connecting again.",
    .fetch_email = oauth::fetch_account_email,
    .event = "calendar-connected",
    .failure_log = "Google Calendar connect flow failed: {}",
    .load = provider::load<GoogleCalendarConnection, CalendarRepository::get_connection, &GoogleCalendarConnection::google_account_email>,
    .store = CalendarRepository::upsert_connection,
    .update = CalendarRepository::update_access_token,
    .remove = CalendarRepository::delete_connection,
    .refresh = refresh,
    .revoke = oauth::revoke_token,
    .revoke_failure = "Failed to revoke Google Calendar token on disconnect: {}",
    .list_events = list_events,
    .best_matching_event = google::best_matching_event,
};

// Passes the attempt lock held in the shared OAuth state, so that sign_in::connect can refuse a
// second attempt with the table's busy text. connect_google_calendar_flow takes no lock itself.
std::expected<std::string, std::string> api_connect_google_calendar(shell::AppHandle& app, AppStateArg state, SecretsArg secrets,
                                                                    ipc::State<state::CalendarOAuthState> oauth_state) {
  return sign_in::connect(kGoogle, oauth_state->lock, app, *state->pool(), *secrets);
}

// Needs no app handle, unlike its neighbours: it works from the pool and the secret store and is
// given no seams for outside calls.
std::expected<nlohmann::json, std::string> api_get_calendar_connection_status(AppStateArg state, SecretsArg secrets) {
  return connections::status(kGoogle, *state->pool(), *secrets);
}

std::expected<void, std::string> api_disconnect_google_calendar(shell::AppHandle& app, AppStateArg state, SecretsArg secrets) {
  return connections::disconnect(kGoogle, *state->pool(), *secrets, CalendarSeams::of(app));
}

// The IPC side of api_get_upcoming_calendar_events: it takes the pool out of the application state
// and builds the seams from the app handle, then calls the public function. The separate name
// keeps the handler distinct from that function when it is registered.
std::expected<std::vector<UpcomingCalendarEvent>, std::string> api_get_upcoming_calendar_events_command(shell::AppHandle& app, AppStateArg state,
                                                                                                       SecretsArg secrets,
                                                                                                       std::optional<std::size_t> limit) {
  return api_get_upcoming_calendar_events(*state->pool(), *secrets, limit, CalendarSeams::of(app));
}

// Forwards the meeting's id as received; a failure comes back as the error text of the result.
std::expected<nlohmann::json, std::string> api_get_calendar_attendee_suggestions(shell::AppHandle& app, AppStateArg state, SecretsArg secrets,
                                                                                 std::string meeting_id) {
  return suggestions::for_meeting(kGoogle, *state->pool(), *secrets, meeting_id, CalendarSeams::of(app));
}

}  // namespace

// Runs the attempt directly, without the lock that the connect command passes, so two callers must
// not enter it at the same time.
std::expected<std::string, std::string> connect_google_calendar_flow(shell::AppHandle& app, brisel_core::database::Pool& pool,
                                                                     brisel_core::secrets::SecretStore& secrets) {
  return sign_in::run_attempt(kGoogle, app, pool, secrets);
}

// Call it only once the secret has been found missing: it does not check, and it logs a warning on
// each call. The log names the variable, while the returned text does not.
std::string missing_client_secret() {
  log::warn(kTarget, "Google Calendar: BRISEL_GOOGLE_CLIENT_SECRET is not set");
  return std::string(kUnavailable);
}

// Takes the connection by value because it is moved into the provider-neutral form. The member
// pointer tells that conversion which field holds the account's e-mail.
std::expected<std::string, std::string> get_valid_access_token(brisel_core::database::Pool& pool, brisel_core::secrets::SecretStore& secrets,
                                                               GoogleCalendarConnection connection, const CalendarSeams& seams) {
  return connections::valid_access_token(kGoogle, pool, secrets,
                                         provider::stored(std::move(connection), &GoogleCalendarConnection::google_account_email), seams);
}

std::expected<std::vector<UpcomingCalendarEvent>, std::string> api_get_upcoming_calendar_events(brisel_core::database::Pool& pool,
                                                                                               brisel_core::secrets::SecretStore& secrets,
                                                                                               std::optional<std::size_t> limit,
                                                                                               const CalendarSeams& seams) {
  return upcoming::upcoming_events(kGoogle, pool, secrets, limit, seams);
}

bool sign_in_available() { return provider::sign_in_available(kGoogle); }

namespace {

// Which of the two sign-ins this build can start, so that the pages never offer one that can only
// fail: a build without a provider's client id has no way to reach it.
nlohmann::json api_get_calendar_sign_in_availability() {
  // Each inner pair starts with a string, so the nested braces build a JSON object and not an
  // array. A build with Google's client id alone gives {"google": true, "microsoft": false}.
  return nlohmann::json{{"google", sign_in_available()}, {"microsoft", microsoft_commands::sign_in_available()}};
}

}  // namespace

// The command strings are written out separately from the function names, so renaming a function
// does not rename its command. The trailing strings name the arguments a caller supplies, one for
// each handler parameter that is neither the app handle nor injected state; a new parameter of
// that kind needs its name added here.
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_connect_google_calendar", Mode::Async, Area::Calendar, api_connect_google_calendar));
  table.add(ipc::command("api_get_calendar_connection_status", Mode::Async, Area::Calendar, api_get_calendar_connection_status));
  table.add(ipc::command("api_get_calendar_sign_in_availability", Mode::Async, Area::Calendar, api_get_calendar_sign_in_availability));
  table.add(ipc::command("api_disconnect_google_calendar", Mode::Async, Area::Calendar, api_disconnect_google_calendar));
  // Registered without the handler's "_command" suffix, so command and C++ handler differ in name
  // here.
  table.add(ipc::command("api_get_upcoming_calendar_events", Mode::Async, Area::Calendar, api_get_upcoming_calendar_events_command, "limit"));
  table.add(ipc::command("api_get_calendar_attendee_suggestions", Mode::Async, Area::Calendar, api_get_calendar_attendee_suggestions, "meeting_id"));
}

}  // namespace app_lib::calendar::commands
