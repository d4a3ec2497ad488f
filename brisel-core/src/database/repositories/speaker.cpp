/*
 * Reads and writes speakers, the speaker named on each transcript line, and the voice print
 * averaged from stored samples. Samples are byte blobs that decode_floats and encode_floats
 * convert, and recompute_centroid uses both to turn a speaker's samples into one print. That print
 * is what makes a speaker appear in get_enrolled_speakers. Assigning speakers and merging
 * duplicates run in transactions, and both end by removing speakers that have been replaced.
 * Errors are handed back through DbResult, and a connection goes back to the pool when its handle
 * leaves scope.
 */
#include "database/repositories/speaker.h"

#include <cstring>

#include "database/repositories/speaker_embeddings.h"
#include "log/log.h"

namespace brisel_core::database::repositories::speaker {
namespace {

constexpr std::string_view kTarget = "brisel_core::database::repositories::speaker";

// Builds the number byte by byte, lowest first, so the result doesn't depend on the machine's byte
// order: 00 00 80 3F gives 0x3F800000, which is 1.0. The bits are copied rather than cast, because
// reading them through a float pointer would break the aliasing rules.
float float_at(const std::uint8_t* p) {
  const std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The speakers the meeting's lines or samples name before a new assignment: the generated ones
// among them that nothing uses afterwards are the leftovers of an earlier separation.
constexpr std::string_view kMeetingSpeakers =
    "SELECT speaker_id AS id FROM transcripts WHERE meeting_id = ?1 AND speaker_id IS NOT NULL "
    "UNION SELECT speaker_id AS id FROM speaker_embeddings WHERE meeting_id = ?1";
// Looks at lines and corrections of all meetings, not just the one being assigned. Samples don't
// count as use, so a speaker left with samples alone is still removable. The numbered ?1 lets one
// bound id serve every place in the combined statement.
constexpr std::string_view kUnused =
    "NOT EXISTS (SELECT 1 FROM transcripts WHERE speaker_id = ?1) AND NOT EXISTS (SELECT 1 FROM transcript_edits WHERE speaker_id = ?1)";

// Removes the generated, unnamed speakers of `previous` that no line and no correction uses any
// more, their samples first (of every meeting: a sample is never handed to another speaker).
DbResult<void> remove_unused_generated(Connection& c, const std::vector<std::string>& previous) {
  const std::string leftover = "(SELECT id FROM speakers WHERE id = ?1 AND " + std::string(speaker_embeddings::kUnnamedSpeakers) + " AND " +
                               std::string(kUnused) + ")";
  for (const auto& id : previous) {
    // The order matters: both statements find their target through the row in speakers, so
    // deleting that row first would make the sub-select empty and leave the samples behind. An id
    // that is named by a user or still in use matches nothing and is passed over.
    for (const std::string& sql : {"DELETE FROM speaker_embeddings WHERE speaker_id IN " + leftover, "DELETE FROM speakers WHERE id IN " + leftover}) {
      if (auto gone = c.execute(sql, {id}); !gone) return std::unexpected(gone.error());
    }
  }
  return {};
}

}  // namespace

std::vector<float> decode_floats(const Bytes& bytes) {
  std::vector<float> values;
  // Rounds up to count an incomplete last group: 10 bytes give (10 + 3) / 4 = 3 values.
  values.reserve((bytes.size() + 3) / 4);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint8_t group[4] = {0, 0, 0, 0};
    // Copies only the bytes that are left, so the last group never reads past the end. With 10
    // bytes the group at 8 takes 2, and the other 2 stay zero.
    std::memcpy(group, bytes.data() + i, std::min<std::size_t>(4, bytes.size() - i));
    values.push_back(float_at(group));
  }
  return values;
}

Bytes encode_floats(const std::vector<float>& values) {
  Bytes bytes;
  bytes.reserve(values.size() * 4);
  for (float v : values) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // Lowest byte first, the order float_at expects; 1.0 is written as 00 00 80 3F.
    for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  }
  return bytes;
}

// The print and its model start as NULL, which keeps the speaker out of get_enrolled_speakers
// until recompute_centroid finds a sample.
DbResult<void> SpeakersRepository::create_speaker(Pool& pool, std::string_view id, std::string_view display_name) {
  const DateTimeUtc now = now_utc();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto written = (*conn)->execute(
      "INSERT INTO speakers (id, display_name, voiceprint, embedding_model, created_at, updated_at) VALUES (?, ?, NULL, NULL, ?, ?)",
      {id, display_name, now, now});
  if (!written) return std::unexpected(written.error());
  return {};
}

DbResult<bool> SpeakersRepository::rename_speaker(Pool& pool, std::string_view id, std::string_view display_name) {
  const DateTimeUtc now = now_utc();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto changed = (*conn)->execute("UPDATE speakers SET display_name = ?, updated_at = ? WHERE id = ?", {display_name, now, id});
  if (!changed) return std::unexpected(changed.error());
  // Counts rows matched by id, so giving a speaker the name it already has still answers true.
  return *changed > 0;
}

// Must be called again after a speaker's samples change, as the merge below does, because nothing
// here updates the print by itself.
DbResult<void> SpeakersRepository::recompute_centroid(Pool& pool, std::string_view speaker_id) {
  struct Sample {
    Bytes embedding;
    std::string model;
  };
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto samples = (*conn)->fetch_all<Sample>("SELECT embedding, embedding_model FROM speaker_embeddings WHERE speaker_id = ?", {speaker_id},
                                            [](const Row& r) -> DbResult<Sample> {
                                              auto bytes = r.optional_bytes("embedding");
                                              if (!bytes) return std::unexpected(bytes.error());
                                              auto model = r.text("embedding_model");
                                              if (!model) return std::unexpected(model.error());
                                              return Sample{bytes->value_or(Bytes{}), std::move(*model)};
                                            });
  if (!samples) return std::unexpected(samples.error());
  // Leaving here also protects the call to front() and the division by the sample count below.
  if (samples->empty()) return {};

  // The first sample sets the dimension; longer samples count only that far, shorter ones leave
  // the remaining sums as they are. Every sample counts in the divisor.
  const std::size_t dimension = samples->front().embedding.size() / 4;
  std::vector<float> sums(dimension, 0.0f);
  for (const auto& sample : *samples) {
    const auto values = decode_floats(sample.embedding);
    for (std::size_t i = 0; i < dimension && i < values.size(); ++i) sums[i] += values[i];
  }
  const float count = static_cast<float>(samples->size());
  // Two samples (1, 3) and (3, 5) sum to (4, 8) and give the print (2, 4).
  for (float& s : sums) s /= count;

  auto written = (*conn)->execute("UPDATE speakers SET voiceprint = ?, embedding_model = ?, updated_at = ? WHERE id = ?",
                                  {encode_floats(sums), samples->front().model, now_utc(), speaker_id});
  if (!written) return std::unexpected(written.error());
  return {};
}

DbResult<std::vector<models::Speaker>> SpeakersRepository::get_speakers_by_ids(Pool& pool, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<models::Speaker>{};
  std::string sql = "SELECT * FROM speakers WHERE id IN (";
  // Builds one placeholder per id, so three ids give "?, ?, ?". The ids themselves are bound and
  // never become part of the SQL text.
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto stmt = (*conn)->prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // SQL parameters are numbered from 1, the vector from 0.
    if (auto bound = stmt->bind(static_cast<int>(i + 1), Value(ids[i])); !bound) return std::unexpected(bound.error());
  }
  std::vector<models::Speaker> speakers;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return speakers;
    auto speaker = models::Speaker::from_row(stmt->row());
    if (!speaker) return std::unexpected(speaker.error());
    speakers.push_back(std::move(*speaker));
  }
}

DbResult<std::vector<models::Speaker>> SpeakersRepository::get_enrolled_speakers(Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<models::Speaker>("SELECT * FROM speakers WHERE voiceprint IS NOT NULL AND id != ?", {models::kMeSpeakerId},
                                             models::Speaker::from_row);
}

// The join yields a row per line, so DISTINCT is needed to return a speaker with many lines once.
// Speakers named only in corrections are not found.
DbResult<std::vector<models::Speaker>> SpeakersRepository::get_speakers_for_meeting(Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->fetch_all<models::Speaker>(
      "SELECT DISTINCT s.* FROM speakers s INNER JOIN transcripts t ON t.speaker_id = s.id WHERE t.meeting_id = ?", {meeting_id},
      models::Speaker::from_row);
}

DbResult<std::uint64_t> SpeakersRepository::assign_transcript_speakers(Pool& pool, std::string_view meeting_id,
                                                                      const std::vector<LineSpeaker>& assignments) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  std::uint64_t total = 0;
  auto done = (*conn)->transaction([&](Connection& c) -> DbResult<void> {
    // Has to be read before the updates, which overwrite the old speaker ids on the lines. If the
    // lines named A and B and now name A and C, B is known as a candidate for removal only from
    // this list.
    auto previous = c.fetch_all<std::string>(kMeetingSpeakers, {meeting_id}, [](const Row& r) { return r.text("id"); });
    if (!previous) return std::unexpected(previous.error());
    for (const auto& [line_id, speaker_id] : assignments) {
      auto changed = c.execute("UPDATE transcripts SET speaker_id = ? WHERE id = ?", {speaker_id, line_id});
      if (!changed) {
        log::error(kTarget, "Failed to assign speaker {} to transcript {}: {}", speaker_id, line_id, changed.error().display());
        return std::unexpected(changed.error());
      }
      // A line id that doesn't exist adds 0 and is no error, so the total can be smaller than the
      // number of assignments.
      total += static_cast<std::uint64_t>(*changed);
    }
    auto status = c.execute("UPDATE meetings SET diarization_status = 'completed' WHERE id = ?", {meeting_id});
    if (!status) {
      log::error(kTarget, "Failed to set diarization_status = completed for meeting {}: {}", meeting_id, status.error().display());
      return std::unexpected(status.error());
    }
    // Runs last so that the check for use sees the new assignments, and inside the transaction so
    // that a failure here also undoes them.
    return remove_unused_generated(c, *previous);
  });
  if (!done) return std::unexpected(done.error());
  return total;
}

DbResult<std::size_t> SpeakersRepository::merge_same_named_in_shared_meetings(Pool& pool, std::string_view kept_id,
                                                                             std::string_view name) {
  std::size_t merged = 0;
  DbResult<void> outcome;
  {
    // Held only within this block: recompute_centroid borrows its own connection, and keeping this
    // one would take two from the pool at once.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    // Only the speaker stored on each line counts: a speaker without lines is never found.
    auto duplicates = (*conn)->fetch_all<std::string>(
        "SELECT DISTINCT s.id FROM speakers s INNER JOIN transcripts t ON t.speaker_id = s.id "
        "WHERE s.id != ? AND s.id != ? AND LOWER(TRIM(s.display_name)) = LOWER(TRIM(?)) "
        "AND t.meeting_id IN (SELECT meeting_id FROM transcripts WHERE speaker_id = ?)",
        {kept_id, "speaker-me", name, kept_id}, [](const Row& r) { return r.text("id"); });
    if (!duplicates) return std::unexpected(duplicates.error());
    for (const auto& duplicate : *duplicates) {
      outcome = (*conn)->transaction([&](Connection& c) -> DbResult<void> {
        // All three statements take the kept id first and the duplicate second. OR IGNORE skips a
        // sample whose meeting already has one for the kept speaker, where a plain update would
        // fail on the unique index. If the kept speaker has a sample for M1 and the duplicate for
        // M1 and M2, only M2 moves.
        for (std::string_view sql : {"UPDATE transcripts SET speaker_id = ? WHERE speaker_id = ?",
                                     "UPDATE transcript_edits SET speaker_id = ? WHERE speaker_id = ?",
                                     "UPDATE OR IGNORE speaker_embeddings SET speaker_id = ? WHERE speaker_id = ?"}) {
          if (auto moved = c.execute(sql, {kept_id, duplicate}); !moved) return std::unexpected(moved.error());
        }
        // Clears the samples skipped above, before the speaker they belong to is deleted.
        if (auto left = c.execute("DELETE FROM speaker_embeddings WHERE speaker_id = ?", {duplicate}); !left) {
          return std::unexpected(left.error());
        }
        if (auto gone = c.execute("DELETE FROM speakers WHERE id = ?", {duplicate}); !gone) return std::unexpected(gone.error());
        return {};
      });
      // The error stays in outcome, so the recompute below still runs for earlier merges before it
      // is returned.
      if (!outcome) break;
      ++merged;
    }
  }
  // Samples moved by the merges before a failure count too: the voice print stays the mean of
  // what is stored.
  if (merged > 0) {
    auto recomputed = recompute_centroid(pool, kept_id);
    // A merge error takes precedence over a recompute error. When only the recompute fails, the
    // caller gets that error although the merges are already committed.
    if (outcome && !recomputed) outcome = std::unexpected(recomputed.error());
  }
  if (!outcome) return std::unexpected(outcome.error());
  return merged;
}

}  // namespace brisel_core::database::repositories::speaker
