// Turns a cloud result's speakers into this machine's own: each cloud speaker that labels a line is
// matched to a known voice or becomes a new speaker of the meeting, and the meeting's unassigned
// transcript rows take the speaker of the cloud line that covers them best.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/job_types.h"

namespace brisel_core::database {
class Pool;
}

namespace brisel_core::cloud::speakers {

struct SpeakerLine {
  std::optional<std::string> speaker;  // absent when the service sent none or only white space
  double start = 0;
  double end = 0;
};

struct ApplyCounts {
  std::uint64_t rows_assigned = 0;
  std::uint64_t matched = 0;
  std::uint64_t created = 0;
};

// The lines with text, reduced to what the assignment needs.
std::vector<SpeakerLine> speaker_lines(const std::vector<ResultLine>& lines);

// Blocks on the database; callers run it on a worker. A failure is a readable text that callers
// log and carry on from.
std::expected<ApplyCounts, std::string> apply(database::Pool& pool, std::string_view meeting_id,
                                              const std::vector<SpeakerLine>& lines,
                                              const std::vector<CloudSpeaker>& speakers, bool remember_voices);

}  // namespace brisel_core::cloud::speakers
