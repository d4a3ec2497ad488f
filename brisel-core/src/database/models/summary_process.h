// The outcome job of a meeting: its one row of `summary_processes`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.h"

namespace brisel_core::database::models {

// Status texts exactly as stored. A running attempt is written in capitals; every test for one
// lower-cases the stored status and compares it with "pending".
inline constexpr std::string_view kStatusPending = "PENDING";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

struct SummaryProcess {
  std::string meeting_id;
  std::string status;
  DateTimeUtc created_at{};  // first creation; a new attempt never changes it
  DateTimeUtc updated_at{};
  std::optional<std::string> error;
  std::optional<std::string> result;  // the outcome as JSON text
  std::optional<DateTimeUtc> start_time;  // identifies the latest attempt
  std::optional<DateTimeUtc> end_time;
  std::int64_t chunk_count = 0;
  double processing_time = 0.0;
  std::optional<std::string> metadata;
  std::optional<std::string> result_backup;  // `result` as it was when the latest attempt started
  std::optional<DateTimeUtc> result_backup_timestamp;

  // Reads the fields by column name.
  static DbResult<SummaryProcess> from_row(const Row& row);
  // Appends the JSON object (the local API's answer for a meeting's summary) to `out`; the result
  // stays a string holding JSON text.
  void write_json(std::string& out) const;
  std::string to_json() const;

  // True while an attempt runs: the status is "pending" in any letter case.
  bool is_pending() const;
};

}  // namespace brisel_core::database::models
