// A notification banner with a "Record" and a "Not now" button that waits for the user's answer,
// on the desktop's notification service (org.freedesktop.Notifications on the session bus); and the
// closing of notifications shown for a meeting that is erased or deleted.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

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

// The notifications shown for a meeting, by the id the service gave each: the notification plugin
// notes every one that carries a meeting, so that an erasure or a deletion of the meeting can take
// its old title off the screen.
void note_shown(const std::string& meeting_id, std::uint32_t id);
// Closes on the service the notifications noted for these meetings, or every one noted when `all`,
// and forgets them. Best effort: a service that is gone has nothing left to close.
void close_shown(const std::vector<std::string>& meeting_ids, bool all = false);

}  // namespace app_lib::platform::desktop_banner
