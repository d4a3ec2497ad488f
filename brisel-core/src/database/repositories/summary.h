// The outcome job of each meeting (`summary_processes`): starting an attempt, ending it as
// completed, failed or cancelled, reading the row, and reconciling attempts a previous run left
// unfinished. An attempt is the pair (meeting id, start time); every ending is guarded by that
// pair and by the row still being pending, so an attempt a newer one overtook changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "database/models/summary_process.h"
#include "database/pool.h"

namespace brisel_core::database::repositories::summary {

// The error text of an attempt stopped by the user.
inline constexpr std::string_view kCancelledError = "Generation was cancelled by user";
// The error text of attempts a previous run of the program left running.
inline constexpr std::string_view kInterruptedError =
    "Summary generation was interrupted when the app closed. Generate it again to retry.";

// Stateless; each method borrows one connection from the pool for the call only.
struct SummaryProcessesRepository {
  // Starts an attempt: creates the meeting's row as pending, or resets the existing row to pending
  // while keeping `result` (and copying it to `result_backup`). Returns the rows written (1).
  static DbResult<std::int64_t> create_or_reset_process(Pool& pool, std::string_view meeting_id, DateTimeUtc start_time);

  // Ends the attempt as completed with `result` written as JSON text; true when the attempt was
  // still the current, pending one. A result that cannot be written as text fails before any write.
  // With `new_title`, a completion that applies renames the meeting in the same transaction: no
  // reader (a page opened on the completion, say) sees the outcome done under the old title.
  static DbResult<bool> update_process_completed(Pool& pool, std::string_view meeting_id, DateTimeUtc start_time,
                                                 const nlohmann::json& result, std::int64_t chunk_count,
                                                 double processing_time, std::optional<std::string_view> new_title = std::nullopt);

  // Ends the attempt as failed with `error`; `result` stays. True when it was current and pending.
  static DbResult<bool> update_process_failed(Pool& pool, std::string_view meeting_id, DateTimeUtc start_time,
                                              std::string_view error);

  // Ends the attempt as cancelled by the user; `result` stays. True when it was current and pending.
  static DbResult<bool> update_process_cancelled(Pool& pool, std::string_view meeting_id, DateTimeUtc start_time);

  // The meeting's row, or nothing when no attempt was ever started.
  static DbResult<std::optional<models::SummaryProcess>> get_summary_data(Pool& pool, std::string_view meeting_id);
  // The same read, for the callers that name it so.
  static DbResult<std::optional<models::SummaryProcess>> get_summary_data_for_meeting(Pool& pool, std::string_view meeting_id);

  // Stores an outcome the user wrote: creates a completed row or replaces `result` on the existing
  // one; a running attempt stays pending. Moves the meeting's updated_at. False when the meeting
  // does not exist or the summary cannot be written as text.
  static DbResult<bool> update_meeting_summary(Pool& pool, std::string_view meeting_id, const nlohmann::json& summary);

  // What save_user_summary did.
  enum class UserSave { Stored, MeetingMissing, NotSerialisable, RunPending };
  // Stores an outcome the user wrote, as update_meeting_summary, except that it refuses (writes
  // nothing) while a write-up is pending: that write-up's completion would replace the user's
  // document without a trace.
  static DbResult<UserSave> save_user_summary(Pool& pool, std::string_view meeting_id, const nlohmann::json& summary);

  // Marks every pending row failed with kInterruptedError, whatever its start time; returns the
  // number of rows changed. Run once at start-up.
  static DbResult<std::int64_t> fail_interrupted_attempts(Pool& pool);

  // The meetings whose row is pending and was first created within `window` of now, oldest first.
  static DbResult<std::vector<std::string>> interrupted_recent_meeting_ids(Pool& pool, std::chrono::seconds window);
};

}  // namespace brisel_core::database::repositories::summary
