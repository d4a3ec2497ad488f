// Both calendar providers on one server on 127.0.0.1, for the sign-in and connection tests: the
// authorization endpoints redirect to the attempt's redirect URI with a code and the state, and
// the token, user-info, Graph /me and revocation endpoints answer what the test set.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_http_server.h"

namespace app_lib::calendar::test {

struct Canned {
  int status = 200;
  std::string body;
};

class FakeProvider {
 public:
  FakeProvider()
      : server_([this](httplib::Server& s) {
          for (const char* path : {"/o/oauth2/v2/auth", "/common/oauth2/v2.0/authorize"}) {
            s.Get(path, [this](const httplib::Request& req, httplib::Response& res) { authorize(req, res); });
          }
          for (const char* path : {"/token", "/common/oauth2/v2.0/token"}) {
            s.Post(path, [this](const httplib::Request& req, httplib::Response& res) {
              std::lock_guard guard(mutex_);
              token_forms.push_back(req.body);
              const Canned& c = req.body.find("grant_type=refresh_token") != std::string::npos ? refresh : token;
              res.status = c.status;
              res.set_content(c.body, "application/json");
            });
          }
          for (const char* path : {"/oauth2/v2/userinfo", "/v1.0/me"}) {
            s.Get(path, [this, path](const httplib::Request& req, httplib::Response& res) {
              std::lock_guard guard(mutex_);
              bearers.push_back(req.get_header_value("Authorization"));
              const Canned& c = std::string_view(path) == "/v1.0/me" ? me : userinfo;
              res.status = c.status;
              res.set_content(c.body, "application/json");
            });
          }
          for (const char* path : {"/calendar/v3/calendars/primary/events", "/v1.0/me/calendarView"}) {
            s.Get(path, [this, path](const httplib::Request& req, httplib::Response& res) {
              std::unique_lock guard(mutex_);
              event_requests.push_back({req.target, req.get_header_value("Authorization"), req.get_header_value("Prefer")});
              // A provider that never answers: held until the test lets go (or 30 s pass).
              released_.wait_for(guard, std::chrono::seconds(30), [this] { return !hold_events_; });
              const Canned& c = std::string_view(path) == "/v1.0/me/calendarView" ? graph_events : google_events;
              res.status = c.status;
              res.set_content(c.body, "application/json");
            });
          }
          s.Post("/revoke", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard guard(mutex_);
            revoked.push_back(req.body);
            res.status = revoke.status;
            res.set_content(revoke.body, "application/json");
          });
        }) {}

  std::string base_url() const { return server_.base_url(); }

  // Set before the request they answer.
  Canned token{200, R"({"access_token":"tok-access-1","expires_in":3599,"refresh_token":"tok-refresh-1","scope":"s1 s2"})"};
  Canned refresh{200, R"({"access_token":"tok-access-2","expires_in":3599})"};
  Canned userinfo{200, R"({"email":"ada@example.com","verified_email":true})"};
  Canned me{200, R"({"mail":"grace@example.com","userPrincipalName":"grace@corp.example"})"};
  Canned revoke{200, "{}"};
  Canned google_events{200, R"({"items":[]})"};
  Canned graph_events{200, R"({"value":[]})"};
  // One events-list request as it arrived: the target with its query, and two headers.
  struct EventRequest {
    std::string target, authorization, prefer;
  };
  std::vector<EventRequest> event_requests;
  std::vector<EventRequest> events_asked() {
    std::lock_guard guard(mutex_);
    return event_requests;
  }
  // While held, the events lists never answer.
  void hold_events(bool hold) {
    {
      std::lock_guard guard(mutex_);
      hold_events_ = hold;
    }
    released_.notify_all();
  }
  ~FakeProvider() { hold_events(false); }

  // What the authorization endpoint adds to the redirect: the code, or a refusal.
  std::string redirect_query = "code=4%2Fcode-secret";

  // What arrived.
  std::vector<std::string> token_forms, bearers, revoked, redirect_uris;

  std::vector<std::string> forms() {
    std::lock_guard guard(mutex_);
    return token_forms;
  }

 private:
  void authorize(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(mutex_);
    const std::string redirect = req.get_param_value("redirect_uri");
    redirect_uris.push_back(redirect);
    res.status = 302;
    res.set_header("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + redirect_query +
                                   "&state=" + req.get_param_value("state"));
  }

  std::mutex mutex_;
  std::condition_variable released_;
  bool hold_events_ = false;
  brisel_core::test_support::FakeHttpServer server_;
};

}  // namespace app_lib::calendar::test
