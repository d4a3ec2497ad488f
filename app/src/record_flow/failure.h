// The engine-failure note of the current recording: at most one text, the first failure wins. The
// meeting save stores it with the meeting.
#pragma once

#include <optional>
#include <string>

namespace app_lib::record_flow::failure {

// Clears the note.
void reset();
// Stores `message` unless a note is already stored.
void record(std::string message);
// "The transcriber could not be started: {detail}", the detail trimmed and shortened.
void record_engine_unavailable(const std::string& detail);
// "The transcriber stopped with an error: {detail}", the detail trimmed and shortened.
void record_engine_failed(const std::string& detail);
// A copy of the note.
std::optional<std::string> current();

// The detail as the note shows it: trimmed, and over 200 characters cut to its first 200 (trailing
// white space removed) followed by "…".
std::string shorten_detail(const std::string& detail);

}  // namespace app_lib::record_flow::failure
