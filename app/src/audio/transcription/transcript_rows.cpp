/*
 * Stores transcript lines and ends the transaction around them. The caller begins the transaction,
 * inserts its lines on the same connection and then commits; leaving the scope earlier undoes
 * them.
 */
#include "audio/transcription/transcript_rows.h"

namespace app_lib::audio::transcript_rows {

using brisel_core::database::Null;
using brisel_core::database::Value;

OpenTransaction::~OpenTransaction() {
  // A destructor has no way to return a failure, so the result is dropped.
  if (!finished_) (void)connection_.execute_script("ROLLBACK");
}

brisel_core::database::DbResult<void> OpenTransaction::commit() {
  auto committed = connection_.execute_script("COMMIT");
  // Set only on success: after a failed COMMIT the destructor still rolls back.
  finished_ = committed.has_value();
  return committed;
}

brisel_core::database::DbResult<std::int64_t> insert_line(brisel_core::database::Connection& connection, std::string_view meeting_id,
                                                          const api::api::TranscriptSegment& s) {
  const Value confidence = s.confidence ? Value(static_cast<double>(*s.confidence)) : Value(Null{});
  const Value uncertain_start = s.uncertain_start ? Value(static_cast<long long>(*s.uncertain_start)) : Value(Null{});
  const Value uncertain_end = s.uncertain_end ? Value(static_cast<long long>(*s.uncertain_end)) : Value(Null{});
  // The values are bound by position and must keep the order of the column list.
  return connection.execute(
      "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, confidence, "
      "uncertain_word, uncertain_start, uncertain_end) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {s.id, meeting_id, s.text, s.timestamp, s.audio_start_time, s.audio_end_time, s.duration, confidence, s.uncertain_word,
       uncertain_start, uncertain_end});
}

}  // namespace app_lib::audio::transcript_rows
