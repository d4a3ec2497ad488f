// Writing transcript lines of stored audio into `transcripts`: the one insert that imports,
// re-transcriptions and the rest of a recording share, and the transaction they run it in.
#pragma once

#include <string_view>

#include "api/api.h"
#include "database/connection.h"

namespace app_lib::audio::transcript_rows {

// A transaction begun by the caller, rolled back unless `commit` succeeds.
class OpenTransaction {
 public:
  explicit OpenTransaction(brisel_core::database::Connection& connection) : connection_(connection) {}
  ~OpenTransaction();
  OpenTransaction(const OpenTransaction&) = delete;
  OpenTransaction& operator=(const OpenTransaction&) = delete;

  brisel_core::database::DbResult<void> commit();

 private:
  brisel_core::database::Connection& connection_;
  bool finished_ = false;
};

// Inserts one line with its eleven columns (id, meeting, text, timestamp, start, end, duration,
// confidence and the uncertain word with its offsets); absent values as NULL, and the columns not
// named (speaker, source, the per-line summaries) at their defaults.
brisel_core::database::DbResult<std::int64_t> insert_line(brisel_core::database::Connection& connection, std::string_view meeting_id,
                                                          const api::api::TranscriptSegment& segment);

}  // namespace app_lib::audio::transcript_rows
