/*
 * Records the transcript text and chunking settings used for a meeting, through a single upsert
 * that leaves one row per meeting.
 */
#include "database/repositories/transcript_chunks.h"

namespace brisel_core::database::repositories::transcript_chunks {

DbResult<void> TranscriptChunksRepository::save_transcript_data(Pool& pool, std::string_view meeting_id, std::string_view transcript_text,
                                                               std::string_view model, std::string_view model_name,
                                                               std::int32_t chunk_size, std::int32_t overlap) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Runs as one statement, so no reader sees new text beside old settings. created_at is replaced
  // on conflict as well, so it dates the latest save and not the first one; columns absent from
  // the SET list keep their values.
  auto written = (*conn)->execute(
      "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, chunk_size, overlap, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(meeting_id) DO UPDATE SET transcript_text = excluded.transcript_text, "
      "model = excluded.model, model_name = excluded.model_name, chunk_size = excluded.chunk_size, overlap = excluded.overlap, "
      "created_at = excluded.created_at",
      {meeting_id, transcript_text, model, model_name, static_cast<std::int64_t>(chunk_size), static_cast<std::int64_t>(overlap),
       now_utc()});
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace brisel_core::database::repositories::transcript_chunks
