// A notification banner with a "Record" and a "Not now" button that waits for the user's answer,
// on the desktop's notification service (org.freedesktop.Notifications on the session bus).
#pragma once

#include <expected>
#include <string>

namespace app_lib::platform::desktop_banner {

enum class BannerAnswer {
  Record,    // the "Record" button
  NotNow,    // the "Not now" button
  NoAnswer,  // closed, expired, clicked elsewhere, or a service that shows no buttons
};

// Shows the banner and blocks the calling thread until the service reports an answer; never call
// it on the main thread or the task pool. Fails with the bus's reason when the service cannot be
// reached or refuses the banner. A service without buttons shows the banner and answers
// `NoAnswer` at once.
std::expected<BannerAnswer, std::string> show_and_wait(const std::string& title, const std::string& body);

// Withdraws every banner still waiting, so each waiting call answers `NoAnswer`, and makes later
// calls answer it at once: at exit, where nothing may wait for the user.
void close_all();

}  // namespace app_lib::platform::desktop_banner
