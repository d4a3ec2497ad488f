// Starting, superseding and cancelling a meeting's write-up. A run is the pair (meeting id, start
// stamp): the stamp is stored as the job record's start_time, kept in the run's registration and
// handed to the page as "process_id", and every end-of-run write is guarded by the pair and by the
// record still being pending. A newer start of the same meeting therefore takes the record over,
// cancels the older run's token, and the older run can neither overwrite the record nor announce
// anything.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/date_time.h"
#include "database/pool.h"
#include "outcome/env.h"
#include "sync/cancel_token.h"
#include "sync/clock.h"

namespace brisel_core::outcome {

// The log target of every file of the module.
inline constexpr char kTarget[] = "brisel_core::outcome";

using database::DateTimeUtc;

struct ProcessTranscriptResponse {
  std::string message;     // "Summary generation started"
  std::string process_id;  // the start stamp, RFC 3339 with nine fraction digits and "Z"
};

struct ProcessTranscriptRequest {
  std::string text{};           // may be empty
  std::string model{};          // provider name, as given
  std::string model_name{};
  std::optional<std::string> meeting_id{};  // absent: a new "meeting-<uuid>"
  std::optional<std::string> custom_prompt{};
  std::optional<std::string> template_id{};  // absent: "daily_standup"
  std::optional<std::string> summary_language{};  // trimmed; blank counts as absent
  std::optional<std::int32_t> chunk_size{};  // recorded only; default 40000
  std::optional<std::int32_t> overlap{};     // recorded only; default 1000
};

// Records the start and spawns the run on the host; answers at once. Fails with "Failed to
// initialize process: <cause>" or "Failed to save transcript data: <cause>".
std::expected<ProcessTranscriptResponse, std::string> process_transcript(ProcessTranscriptRequest request, OutcomeEnv env,
                                                                         std::shared_ptr<database::Pool> pool);

// Strictly increasing over the process: `now`, or the last stamp plus 1 ns when `now` is not later.
DateTimeUtc next_summary_start(DateTimeUtc now);

// "2025-03-04T09:15:02.123456789Z".
std::string process_id_text(DateTimeUtc stamp);

namespace summary_service {

// A new token for the run; an earlier registration of the meeting is replaced and its token cancelled.
std::shared_ptr<sync::CancelToken> register_cancellation_token(std::string_view meeting_id, DateTimeUtc started);
// Removes the meeting's registration only when it is this run's.
void cleanup_cancellation_token(std::string_view meeting_id, DateTimeUtc started);
// Cancels the token of exactly this run; false when it is not registered.
bool cancel_summary(std::string_view meeting_id, DateTimeUtc started);
// Whether a run of the meeting is registered (for the save command's check and for tests).
bool has_registration(std::string_view meeting_id);
// Cancels the meeting's registered run (and any started meanwhile) and waits, up to `limit` of
// `clock`, until none is registered: a cancelled run records its end and lets go only once it has
// written everything it will write. True when a run was registered.
bool stop_and_wait(std::string_view meeting_id, sync::Clock& clock, sync::Duration limit);

// The guarded failed transition; "outcome-failed" only when it changed this run's record.
void update_process_failed(const OutcomeEnv& env, database::Pool& pool, std::string_view meeting_id, DateTimeUtc started,
                           std::string_view error);
// update_process_failed, then cleanup_cancellation_token.
void fail_and_cleanup(const OutcomeEnv& env, database::Pool& pool, std::string_view meeting_id, DateTimeUtc started,
                      std::string_view error);

}  // namespace summary_service

}  // namespace brisel_core::outcome
