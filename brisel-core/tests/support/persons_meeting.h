// A library holding one meeting that names a person, laid out as a recording leaves it: its folder
// (audio and a Markdown file naming them), its held audio and its per-source audio in the data
// folder, its row and one line naming them. The removal tests end such a meeting's removal at
// every step and look for what is left of the person.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "database/pool.h"

namespace brisel_core::test_support {

// The library at `database`, made with its schema when it is not there.
std::shared_ptr<database::Pool> open_library(const std::filesystem::path& database);

struct PersonsMeeting {
  std::filesystem::path data;    // the data folder; its library is meeting_minutes.sqlite
  std::filesystem::path folder;  // the meeting's folder, whose name is the meeting's title
  std::string_view line;         // the one line of the meeting, naming the person
  std::string_view created_at;   // when the meeting was made, as stored
};

// Clears `recordings` and the data folder, then lays out meeting "m" as described above.
void write_persons_meeting(const std::filesystem::path& recordings, const PersonsMeeting& meeting);

}  // namespace brisel_core::test_support
