#include "database/repositories/speaker_embeddings.h"

#include <algorithm>
#include <string>

namespace brisel_core::database::repositories::speaker_embeddings {

DbResult<void> SpeakerEmbeddingsRepository::upsert_sample(Pool& pool, std::string_view sample_id, std::string_view speaker_id,
                                                          std::string_view meeting_id, const Bytes& sample,
                                                          std::string_view embedding_model) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // The unique index on (speaker_id, meeting_id) makes REPLACE drop the pair's earlier sample.
  auto written = (*conn)->execute(
      "INSERT OR REPLACE INTO speaker_embeddings (id, speaker_id, meeting_id, embedding, embedding_model, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {sample_id, speaker_id, meeting_id, sample, embedding_model, now_utc()});
  if (!written) return std::unexpected(written.error());
  return {};
}

DbResult<std::pair<std::uint64_t, std::uint64_t>> SpeakerEmbeddingsRepository::purge_unnamed(Pool& pool, std::chrono::seconds max_age) {
  using namespace std::chrono;
  // An age reaching before the earliest time a stored text can name keeps every dated sample. The
  // reach and the cut-off are reckoned in whole seconds, and the part of a second added back: the
  // span from that earliest time to now passes the range of a count of nanoseconds.
  const DateTimeUtc now = now_utc();
  const auto whole_now = floor<seconds>(now);
  const seconds reach = whole_now - ceil<seconds>(DateTimeUtc::min());
  const seconds age = std::max(max_age, seconds{0});
  const std::string cut_off =
      age >= reach ? std::string() : to_db_text(time_point_cast<nanoseconds>(whole_now - age) + (now - whole_now));

  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Two statements, each committed on its own: prints cleared stay cleared if the second fails.
  auto cleared = (*conn)->execute("UPDATE speakers SET voiceprint = NULL, embedding_model = NULL WHERE voiceprint IS NOT NULL AND " +
                                  std::string(kUnnamedSpeakers));
  if (!cleared) return std::unexpected(cleared.error());
  auto deleted = (*conn)->execute("DELETE FROM speaker_embeddings WHERE speaker_id IN (SELECT id FROM speakers WHERE " +
                                      std::string(kUnnamedSpeakers) + ") AND (meeting_id IS NULL OR created_at < ?)",
                                  {cut_off});
  if (!deleted) return std::unexpected(deleted.error());
  return std::pair{static_cast<std::uint64_t>(*cleared), static_cast<std::uint64_t>(*deleted)};
}

}  // namespace brisel_core::database::repositories::speaker_embeddings
