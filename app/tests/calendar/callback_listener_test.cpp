// The sign-in's loopback listener, driven with a plain HTTP client as a browser would: what each
// redirect ends the attempt with, what the browser is shown, and when the port closes.
#include "calendar/callback_listener.h"

#include <gtest/gtest.h>

#include "calendar/google_oauth.h"
#include "calendar/microsoft_oauth.h"
#include "http/http_client.h"

namespace {

namespace listener = app_lib::calendar::callback_listener;
namespace http = brisel_core::http;
using brisel_core::sync::ManualClock;

// Each listener here is spawned with this state, and a redirect must repeat it exactly to be
// accepted.
constexpr std::string_view kState = "st-8xZ_q";

struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
};

// Runs one listener for one sign-in attempt and plays the browser against it. It keeps a reference
// to the texts, so they must outlive it, as the constants used here do.
class Listening {
 public:
  explicit Listening(const listener::ListenerTexts& texts = app_lib::calendar::oauth::kListener) : texts_(texts) {
    auto spawned = listener::spawn(texts, std::string(kState));
    EXPECT_TRUE(spawned) << spawned.error();
    if (spawned) spawned_ = std::move(*spawned);
  }

  std::expected<Answer, http::Error> get(std::string_view target) const {
    // A new client for each request means a new connection, so a request made after the port has
    // closed cannot slip through on an old one.
    http::HttpClient client(http::ClientOptions{.connect_timeout = std::chrono::seconds(20), .no_data_timeout = std::chrono::seconds(20)});
    auto response = client.send({.url = "http://127.0.0.1:" + std::to_string(spawned_.port) + std::string(target)});
    if (!response) return std::unexpected(response.error());
    return Answer{response->status, response->body, response->header("Content-Type").value_or("")};
  }
  Answer ok_get(std::string_view target) const {
    auto answer = get(target);
    EXPECT_TRUE(answer) << answer.error().message;
    // After a failed request the caller gets status 0 and empty texts, so its own checks fail too.
    return answer.value_or(Answer{});
  }

  // The outcome the sign-in receives; the clock never moves, so only an outcome ends the wait.
  listener::Outcome outcome() { return listener::wait(texts_, *spawned_.receiver, *spawned_.task, clock_); }
  // Only a transport error counts as refusal; a 404 would mean the port is still open. The probe
  // goes to the real redirect path without a state, which would itself end a waiting attempt, so
  // ask this last.
  bool refuses_connections() const {
    auto answer = get(std::string(texts_.path));
    return !answer && answer.error().kind == http::ErrorKind::Transport;
  }

  ManualClock clock_;
  const listener::ListenerTexts& texts_;
  listener::Spawned spawned_;
};

const std::string kSuccessPage(app_lib::calendar::oauth::kListener.success_page);
const std::string kFailurePage(app_lib::calendar::oauth::kListener.failure_page);

TEST(CallbackListener, EachRedirectEndsTheAttemptWithItsOutcome) {
  struct Case {
    std::string target;
    listener::Outcome outcome;
  };
  // Starts with an ampersand to follow another field; the last case, where it comes first, cuts
  // that off.
  const std::string state = "&state=" + std::string(kState);
  // The code is form-decoded: %2F becomes a slash and the plus a space. An empty code still counts
  // as a code, and an error wins over a code beside it. The state is checked before the code, so a
  // bare /callback is a mismatch, not a missing code.
  const std::vector<Case> cases = {
      {"/callback?code=4%2F0Ab+c" + state, "4/0Ab c"},
      {"/callback?code=" + state + "&scope=x", ""},
      {"/callback?error=access_denied" + state, std::unexpected("Google returned an error: access_denied")},
      {"/callback?error=server_error&code=abc" + state, std::unexpected("Google returned an error: server_error")},
      {"/callback?code=abc&state=other", std::unexpected(std::string(listener::kStateMismatch))},
      {"/callback?code=abc&state=" + std::string(kState) + "x", std::unexpected(std::string(listener::kStateMismatch))},
      {"/callback?code=abc", std::unexpected(std::string(listener::kStateMismatch))},
      {"/callback", std::unexpected(std::string(listener::kStateMismatch))},
      {"/callback?" + state.substr(1), std::unexpected(std::string(listener::kMissingCode))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // One redirect uses up a listener, so each case needs its own.
    Listening l;
    const auto answer = l.ok_get(c.target);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(answer.body, c.outcome ? kSuccessPage : kFailurePage);
    EXPECT_EQ(l.outcome(), c.outcome);
    // Answered: the listener takes no further connection.
    EXPECT_TRUE(l.refuses_connections());
  }
}

TEST(CallbackListener, MalformedQueriesAndOtherPathsLeaveTheAttemptWaiting) {
  Listening l;
  // A malformed query is turned down before its state is compared; otherwise these wrong states
  // would end the attempt.
  auto answer = l.ok_get("/callback?code=a&state=x&state=y");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "Failed to deserialize query string: duplicate field `state`");
  answer = l.ok_get("/callback?code=%zz&state=x");
  EXPECT_EQ(answer.status, 400);
  EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string: ")) << answer.body;
  EXPECT_EQ(l.ok_get("/favicon.ico").status, 404);
  EXPECT_EQ(l.ok_get("/?code=a&state=" + std::string(kState)).status, 404) << "Google answers only on /callback";

  // Still waiting: the first well-formed redirect decides.
  EXPECT_EQ(l.ok_get("/callback?code=real&state=" + std::string(kState)).body, kSuccessPage);
  EXPECT_EQ(l.outcome(), listener::Outcome("real"));
}

TEST(CallbackListener, MicrosoftAnswersOnTheRootPath) {
  Listening l(app_lib::calendar::microsoft_oauth::kListener);
  // The path belongs to the provider's texts: what Google answers on is a 404 here.
  EXPECT_EQ(l.ok_get("/callback?code=a&state=" + std::string(kState)).status, 404);
  const auto answer = l.ok_get("/?error=access_denied&state=" + std::string(kState));
  EXPECT_EQ(answer.body, app_lib::calendar::microsoft_oauth::kListener.failure_page);
  EXPECT_EQ(l.outcome(), listener::Outcome(std::unexpected("Microsoft returned an error: access_denied")));
}

TEST(CallbackListener, NoRedirectWithinTheWaitClosesThePort) {
  Listening l;
  std::optional<listener::Outcome> outcome;
  // The wait blocks until the clock is moved, so it runs on its own thread.
  std::thread waiter([&] { outcome = l.outcome(); });
  // The wait has to be on the clock before time moves, or the advance could come before its start
  // and not count.
  ASSERT_TRUE(l.clock_.await_waiters(1));
  l.clock_.advance(listener::kCallbackWait - std::chrono::seconds(1));
  ASSERT_TRUE(l.clock_.await_waiters(1)) << "still waiting a second before the limit";
  EXPECT_EQ(l.ok_get("/favicon.ico").status, 404);
  l.clock_.advance(std::chrono::seconds(1));
  // Joining first makes the outcome written by the other thread ready to read.
  waiter.join();
  EXPECT_EQ(outcome, listener::Outcome(std::unexpected("Timed out waiting for Google sign-in -- the browser tab may have been closed")));
  EXPECT_TRUE(l.spawned_.task->finished());
  EXPECT_TRUE(l.refuses_connections());
}

TEST(CallbackListener, AbortedListenerClosesTheChannel) {
  Listening l;
  // The task ends without sending an outcome, so the wait reports the closed channel at once
  // although the clock never moves.
  l.spawned_.task->abort();
  EXPECT_TRUE(l.refuses_connections());
  EXPECT_EQ(l.outcome(), listener::Outcome(std::unexpected(std::string(listener::kChannelClosed))));
}

}  // namespace
