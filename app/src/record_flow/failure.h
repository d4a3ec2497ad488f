// The transcription failure note of the application's current recording: at most one text, the
// first failure wins. Several places learn that the live transcript will not cover the whole
// recording before the meeting exists; the save of the finished recording moves the note into the
// meeting. The note is its application's (in its managed state), as its recording is: another
// application's failure never lands in this one's meeting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisel_core::database {
class Pool;
}
namespace app_lib::shell {
class AppHandle;
}

namespace app_lib::record_flow::failure {

// Empties the slot; a held note is dropped.
void reset(shell::AppHandle& app);
// Keeps `message` unless a note is already held.
void record(shell::AppHandle& app, std::string message);
// "The transcriber could not be started: {detail}", the detail trimmed and shortened.
void record_engine_unavailable(shell::AppHandle& app, const std::string& detail);
// "The transcriber stopped with an error: {detail}", the detail trimmed and shortened.
void record_engine_failed(shell::AppHandle& app, const std::string& detail);
// A copy of the note, leaving it in the slot.
std::optional<std::string> current(shell::AppHandle& app);
// Empties the slot and hands over what it held.
std::optional<std::string> take(shell::AppHandle& app);

// The detail as the note shows it: without white space at either end, and past 200 characters cut
// to its first 200 (white space at their end removed) followed by "…".
std::string trimmed_detail(const std::string& detail);

// Moves the note into the meeting's `transcription_error`; with an empty slot nothing is run. A
// failed update is logged and the note is not put back: the save itself never fails for it.
void persist_pending(shell::AppHandle& app, brisel_core::database::Pool& pool, std::string_view meeting_id);

}  // namespace app_lib::record_flow::failure
