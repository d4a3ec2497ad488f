// Home's list of meetings: one entry per meeting with its start, end, length, tag and one status
// word, newest first. Computed on every call from the meetings, their outcome job records, their
// lines and their deliveries; never stored. The session view takes its header from the entry of
// its meeting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace brisel_core::timeline {

// One meeting as the timeline statement reads it.
struct TimelineRow {
  std::string id;
  std::string title;
  database::DateTimeUtc created_at{};
  std::optional<std::string> started_at;  // as stored
  std::optional<std::string> ended_at;    // as stored
  std::optional<std::string> tag;
  std::optional<std::string> opened_at;
  std::string source;  // "recording", "import" or "watch"
  std::string diarization_status;
  std::optional<std::string> summary_status;  // the job record's status as stored
  bool has_result = false;                    // the job record holds a non-empty result
  std::optional<double> last_line_end;        // the largest end of the meeting's lines
  bool sent = false;                          // its outcome was delivered to a destination

  static database::DbResult<TimelineRow> from_row(const database::Row& row);
};

struct TimelineSession {
  std::string id;
  std::string title;
  database::DateTimeUtc started_at{};
  std::optional<database::DateTimeUtc> ended_at;
  std::optional<double> duration;  // seconds
  std::vector<std::string> languages;
  std::optional<std::string> tag;
  std::optional<std::string> status;

  // {"id","title","startedAt","endedAt","duration","languages","tag","status"}, times as RFC 3339
  // in UTC with "+00:00".
  void write_json(std::string& out) const;
  std::string to_json() const;
};

// Every meeting, or only `meeting_id` (at most one entry), newest start first; meetings with the
// same start keep the statement's order. Fails with the database error.
database::DbResult<std::vector<TimelineSession>> load_timeline_for(database::Pool& pool, std::optional<std::string_view> meeting_id);
// Every meeting.
database::DbResult<std::vector<TimelineSession>> load_timeline(database::Pool& pool);

// The entry of one row (pure): its start (`started_at` when it reads as RFC 3339, else
// `created_at`), its end and length, and its status word.
TimelineSession to_session(TimelineRow row);

// "writing", "partial", "sent", "imported", "watch" or "new", the first whose condition holds;
// nothing when none does.
std::optional<std::string_view> status_word(const TimelineRow& row);

}  // namespace brisel_core::timeline
