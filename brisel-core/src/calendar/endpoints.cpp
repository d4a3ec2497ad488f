#include "calendar/endpoints.h"

namespace brisel_core::calendar::endpoints {
namespace {

// The providers' hosts, one per service.
constexpr std::string_view kGoogleAccounts = "https://accounts.google.com";
constexpr std::string_view kGoogleOAuth = "https://oauth2.googleapis.com";
constexpr std::string_view kGoogleApis = "https://www.googleapis.com";
constexpr std::string_view kMicrosoftLogin = "https://login.microsoftonline.com";
constexpr std::string_view kMicrosoftGraph = "https://graph.microsoft.com";

// Plain joining: the host must not end in a slash and the path must begin with one.
std::string at(std::string_view host, std::string_view path) { return std::string(host) + std::string(path); }

// Five neighbouring parameters share one type, so a swapped pair compiles and sends requests to
// the wrong service.
void on_hosts(Endpoints& e, std::string_view google_accounts, std::string_view google_oauth, std::string_view google_apis,
                   std::string_view microsoft_login, std::string_view microsoft_graph) {
  e.google_auth_url = at(google_accounts, "/o/oauth2/v2/auth");
  e.google_token_url = at(google_oauth, "/token");
  e.google_revoke_url = at(google_oauth, "/revoke");
  e.google_userinfo_url = at(google_apis, "/oauth2/v2/userinfo");
  e.google_events_url = at(google_apis, "/calendar/v3/calendars/primary/events");
  e.microsoft_auth_url = at(microsoft_login, "/common/oauth2/v2.0/authorize");
  e.microsoft_token_url = at(microsoft_login, "/common/oauth2/v2.0/token");
  e.microsoft_me_url = at(microsoft_graph, "/v1.0/me");
  e.microsoft_calendar_view_url = at(microsoft_graph, "/v1.0/me/calendarView");
}

}  // namespace

Endpoints::Endpoints() { on_hosts(*this, kGoogleAccounts, kGoogleOAuth, kGoogleApis, kMicrosoftLogin, kMicrosoftGraph); }

Endpoints::Endpoints(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  on_hosts(*this, base, base, base, base, base);
}

}  // namespace brisel_core::calendar::endpoints
