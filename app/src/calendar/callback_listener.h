// The one-shot listener on 127.0.0.1 that receives a provider's redirect during a calendar
// sign-in: it checks the redirect's state against the attempt's, hands the authorization code (or
// an error text) to the waiting sign-in, answers the browser with a short page and shuts itself
// down. The Google and Microsoft listeners differ only in their `ListenerTexts`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sync/clock.h"

namespace app_lib::calendar::callback_listener {

// What sets one provider's listener apart.
struct ListenerTexts {
  std::string_view path;            // the one path answered (GET)
  std::string_view provider_error;  // "... returned an error: {}"
  std::string_view success_page;
  std::string_view failure_page;
  std::string_view timeout;             // the wait ran out
  std::string_view server_failure_log;  // "... listener error: {}"
  std::string_view log_target;
};

inline constexpr std::string_view kStateMismatch = "OAuth state mismatch -- possible CSRF, please try again";
inline constexpr std::string_view kMissingCode = "Callback missing an authorization code";
inline constexpr std::string_view kChannelClosed = "Calendar OAuth callback channel closed unexpectedly";
// How long a sign-in waits for the redirect.
inline constexpr std::chrono::seconds kCallbackWait{180};

// The authorization code, or the text that ends the attempt.
using Outcome = std::expected<std::string, std::string>;

// The receiving end of the one outcome a listener sends.
class Receiver;

// The listener's serving task. Dropping the handle leaves it running until it ends by itself.
class ListenerTask {
 public:
  virtual ~ListenerTask() = default;
  // Stops serving at once and closes the port; returns once it is closed.
  virtual void abort() = 0;
  // Whether the task has ended.
  virtual bool finished() const = 0;
};

struct Spawned {
  std::uint16_t port = 0;
  std::shared_ptr<Receiver> receiver;
  std::shared_ptr<ListenerTask> task;
};

// Binds 127.0.0.1 on a port the system picks and starts serving; the operating system's error
// text when the socket cannot be bound or its port read back.
std::expected<Spawned, std::string> spawn(const ListenerTexts& texts, std::string expected_state);

// Waits on `clock` up to `limit` for the outcome. The provider's time-out text (the task aborted
// first, so the port is closed), or kChannelClosed when the task ended without sending one.
Outcome wait(const ListenerTexts& texts, Receiver& receiver, ListenerTask& task, brisel_core::sync::Clock& clock,
             brisel_core::sync::Duration limit = kCallbackWait);

}  // namespace app_lib::calendar::callback_listener
