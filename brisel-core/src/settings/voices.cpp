#include "settings/voices.h"

#include <optional>

#include "database/secure_delete.h"

namespace brisel_core::settings::voices {
namespace {

constexpr std::string_view kCountVoiced =
    "SELECT count(*) AS n FROM speakers WHERE voiceprint IS NOT NULL OR id IN (SELECT speaker_id FROM speaker_embeddings)";

}  // namespace

database::DbResult<ForgetReport> forget_all_voice_prints(database::Pool& pool, sync::Clock& clock, sync::Duration limit) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  database::Connection& c = **connection;
  // Counted before the transaction: a sample stored in between is deleted without being counted.
  auto voiced = c.fetch_one<std::int64_t>(kCountVoiced, {}, [](const database::Row& row) { return row.integer("n"); });
  if (!voiced) return std::unexpected(voiced.error());
  // Deleted voices must not stay readable in free space of the file or in the log: the pages of
  // this transaction are overwritten as they are freed, and the log is emptied into the file
  // after it. Both are best effort; a failure leaves the forgetting itself done.
  std::optional<database::SecureDelete> overwriting(std::in_place, c);
  auto forgotten = c.transaction([](database::Connection& tx) -> database::DbResult<void> {
    if (auto done = tx.execute("DELETE FROM speaker_embeddings"); !done) return std::unexpected(done.error());
    auto cleared = tx.execute(
        "UPDATE speakers SET voiceprint = NULL, embedding_model = NULL WHERE voiceprint IS NOT NULL OR embedding_model IS NOT NULL");
    if (!cleared) return std::unexpected(cleared.error());
    return {};
  });
  overwriting.reset();
  if (!forgotten) return std::unexpected(forgotten.error());
  const bool cleared = database::checkpoint_truncate(c, clock, limit);
  return ForgetReport{static_cast<std::uint64_t>(*voiced), cleared};
}

}  // namespace brisel_core::settings::voices
