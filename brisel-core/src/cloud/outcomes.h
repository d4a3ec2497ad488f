// Writing a meeting's outcome again through Brisel Cloud from the transcript it already has: the
// lines go up as text (no audio), the answer is stored like a job's outcome. The task holds the
// meeting's claim for its whole life, so no job or second rewrite of the meeting starts meanwhile;
// a cancel request does not stop it, an erasure or deletion of the meeting does (its request is cut
// short and nothing of it is stored).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/context.h"
#include "cloud/jobs.h"
#include "cloud/processing.h"
#include "cloud/queue.h"
#include "database/date_time.h"
#include "database/pool.h"

namespace brisel_core::cloud::outcomes {

// One transcript line as sent: start in seconds (0 when unknown), speaker name, text.
struct Line {
  double start = 0;
  std::optional<std::string> speaker;
  std::string text;
};

// Words over all line texts: runs of characters between Unicode white space.
std::size_t word_count(const std::vector<Line>& lines);

// Longer transcripts are refused before anything is sent.
inline constexpr std::size_t kMaxWords = 60'000;

// {"transcript": [{"start", "speaker", "text" (trimmed)}], "language", "summaryLanguage"}, each
// language trimmed and left out when blank, "auto" or "auto-translate". Compact JSON.
std::string build_request(const std::vector<Line>& lines, const std::optional<std::string>& language,
                          const std::optional<std::string>& summary_language);

// The meeting's non-blank lines, by start; a correction of a line is not applied.
std::expected<std::vector<Line>, std::string> load_lines(database::Pool& pool, std::string_view meeting_id);

// Sends the meeting's transcript to POST /v1/outcomes and answers the "outcome" object of the
// reply. A refused token (401) signs this device out before the error is returned. Blocks until
// the answer, or until `cancel` (may be null) is cancelled.
std::expected<nlohmann::json, processing::CloudError> write_again(const Context& context, database::Pool& pool,
                                                                 std::string_view meeting_id,
                                                                 const std::optional<std::string>& language,
                                                                 const std::optional<std::string>& summary_language,
                                                                 const sync::CancelToken* cancel = nullptr);

}  // namespace brisel_core::cloud::outcomes

namespace brisel_core::cloud::jobs {

// Spawns the rewrite on the environment's host: `write_again`, then the outcome store on success,
// or the failed attempt begun at `started` (only while it is still the pending one) and
// "outcome-failed". The claim is released when the task ends. Once an erasure stopped the claim
// nothing is stored: the attempt fails with the erasure's text, or, for a deleted meeting, the
// run ends without a word.
void rewrite_outcome(FlightGuard claim, const JobEnv& env, std::string meeting_id, std::optional<std::string> language,
                     std::optional<std::string> summary_language, std::shared_ptr<database::Pool> pool, database::DateTimeUtc started);

}  // namespace brisel_core::cloud::jobs
