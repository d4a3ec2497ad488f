// The addresses of the two calendar providers' services: Google's OAuth 2.0 service, its user-info
// API and Calendar API v3; the Microsoft identity platform (tenant "common") and Microsoft Graph.
#pragma once

#include <string>
#include <string_view>

namespace brisel_core::calendar::endpoints {

// Nine absolute addresses. Built afresh wherever one is needed; nothing shares an instance.
struct Endpoints {
  std::string google_auth_url;
  std::string google_token_url;
  std::string google_revoke_url;
  std::string google_userinfo_url;
  std::string google_events_url;
  std::string microsoft_auth_url;
  std::string microsoft_token_url;
  std::string microsoft_me_url;
  std::string microsoft_calendar_view_url;

  // The providers' published HTTPS addresses.
  Endpoints();
  // The same paths, every one on `base` ("http://127.0.0.1:<port>"): for a stand-in provider.
  explicit Endpoints(std::string_view base);
};

}  // namespace brisel_core::calendar::endpoints
