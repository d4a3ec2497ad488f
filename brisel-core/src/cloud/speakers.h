// Turns a cloud result's speakers into this machine's own: each cloud speaker that labels a line is
// matched to a known voice or becomes a new speaker of the meeting, and the meeting's unassigned
// transcript rows take the speaker of the cloud line that covers them best.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/job_types.h"

namespace brisel_core::database {
class Pool;
namespace models {
struct Speaker;
}
}  // namespace brisel_core::database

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

// A transcript row of the meeting that has no speaker yet; times in seconds.
struct UnassignedRow {
  std::string id;
  std::optional<double> start;
  std::optional<double> end;
};

// (transcript row id, speaker id)
using Assignment = std::pair<std::string, std::string>;

// A known voice a cloud speaker's embedding is alike to.
struct KnownMatch {
  const database::models::Speaker* speaker = nullptr;  // one of the known speakers given
  float similarity = 0.0f;
};

// The lines with text, reduced to what the assignment needs.
std::vector<SpeakerLine> speaker_lines(const std::vector<ResultLine>& lines);

// Each row with both times gets the speaker of the line with a speaker that overlaps it most, or,
// when none overlaps, of the nearest one within 1.5 s; the earlier line wins a tie. In row order.
std::vector<Assignment> assign_rows(const std::vector<UnassignedRow>& rows, const std::vector<SpeakerLine>& lines);

// The known speaker whose voice print is most like `embedding` (the earlier of equals), when the
// similarity is at least 0.75. Only embeddings of the stored voice-print model (or of no named
// model) are compared, and only with voice prints of that model (or of none).
std::optional<KnownMatch> best_match(std::span<const float> embedding, std::string_view model,
                                     std::span<const database::models::Speaker> known);

// Stores `embedding` as the speaker's voice sample of the meeting (replacing an earlier one) and,
// with `refresh`, recomputes the speaker's voice print. Failures are logged only.
void sample(database::Pool& pool, std::string_view speaker_id, std::string_view meeting_id, const std::vector<float>& embedding,
            bool refresh);

// Blocks on the database; callers run it on a worker. A failure is a readable text that callers
// log and carry on from.
std::expected<ApplyCounts, std::string> apply(database::Pool& pool, std::string_view meeting_id,
                                              const std::vector<SpeakerLine>& lines,
                                              const std::vector<CloudSpeaker>& speakers, bool remember_voices);

}  // namespace brisel_core::cloud::speakers
