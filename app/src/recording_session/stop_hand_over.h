// A recording's stop is the back end's from the moment it begins (Done in the pages, the tray, the
// meeting detector, the window whose pages were lost) until a meeting is saved from it. The pages
// do the save, but pages end (their web process killed, a reload) and a save can be refused (a
// full disk): the stop is held here meanwhile, with the transcript lines it ended with, so that it
// is never nobody's. A page loaded anew finds it here and finishes it (the processing view, then
// the meeting); a page whose save the disk refused tries it again once there is room.
//
// What must stay true: a stop leaves this record only when the pages let it go, which they do
// after a meeting was saved from it (the save marks it first, so that a page that ends between the
// two saves no second meeting) or when they keep nothing of it (discarded, nothing to save).
//
// The record is its application's (in its managed state): a stop of one application of the process
// is never another's to show or finish.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::recording_session::stop_hand_over {

// A stop begins; answers its number in the application's run, which its "recording-stopped"
// payload carries as "stop_id" (in decimal).
std::uint64_t begin(shell::AppHandle& app);

// The recorded length (active seconds) the stop found, for a page that shows the stop under way.
void measured(shell::AppHandle& app, std::uint64_t stop, double active_seconds);

// The back end's part of the stop is done: `info` is its "recording-stopped" payload, `lines` the
// transcript lines it ended with (as `get_transcript_history` gives them); `kept` is false when
// the stop kept nothing of the take (its audio was held for consent that never came).
void stopped(shell::AppHandle& app, std::uint64_t stop, nlohmann::json info, nlohmann::json lines, bool kept);

// A meeting `meeting_id` was saved from the meeting folder `folder`: each held stop of that folder
// is marked saved.
void meeting_saved(shell::AppHandle& app, const std::string& folder, const std::string& meeting_id);

// The pages are done with the stop; false when no such stop is held.
bool let_go(shell::AppHandle& app, std::uint64_t stop);

// Whether any stop is held (under way, or waiting for the pages to finish it).
bool any(shell::AppHandle& app);
// Whether a held stop waits for the pages: its back-end part is done.
bool any_stopped(shell::AppHandle& app);
// The seconds the stop under way found, when one is under way and measured.
std::optional<double> seconds_of_stop_under_way(shell::AppHandle& app);

// The oldest held stop as the pages read it, or null:
// {"stop_id", "stopping", "seconds", "kept", "meeting_id", "info", "lines"} (the command adds
// "recording_now").
nlohmann::json oldest(shell::AppHandle& app);

}  // namespace app_lib::recording_session::stop_hand_over
