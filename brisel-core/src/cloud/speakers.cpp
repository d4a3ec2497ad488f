/*
 * Gives a meeting's speakerless transcript rows the speakers of a cloud result. `apply` reads
 * those rows, pairs them with cloud speaker ids taken from the labelled lines, compares the
 * embeddings of those ids with the enrolled voices, and creates a local speaker for each id
 * without a match. Only then are the cloud ids in the pairs swapped for local ids and written to
 * the rows. The meeting is marked completed last, so an earlier error return leaves its status as
 * it was.
 */
#include "cloud/speakers.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "database/models/speaker.h"
#include "database/pool.h"
#include "database/repositories/speaker.h"
#include "database/repositories/speaker_embeddings.h"
#include "engines/voiceprint.h"
#include "log/log.h"
#include "text/uuid.h"

namespace brisel_core::cloud::speakers {

namespace {

constexpr std::string_view kTarget = "brisel_core::cloud::speakers";
// A row this far from a line still takes its speaker.
constexpr double kNearestReach = 1.5;
constexpr float kMatchThreshold = 0.75f;
// Unnamed speakers' samples older than this are purged: 30 days.
constexpr std::chrono::seconds kUnnamedSampleAge{2'592'000};

using database::models::Speaker;
using database::repositories::speaker::SpeakersRepository;
using database::repositories::speaker_embeddings::SpeakerEmbeddingsRepository;
namespace voiceprint = engines::voiceprint;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// The only model whose voice prints are kept; an unnamed model counts as that one.
bool compatible_model(std::string_view model) { return model.empty() || model == voiceprint::kEmbeddingModel; }

// Rows that already have a speaker are filtered out, so a second run works only on what is still
// open. Rows with a missing time do come back; `assign_rows` passes over them.
std::expected<std::vector<UnassignedRow>, std::string> unassigned_rows(database::Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected("Failed to read the transcript: " + conn.error().display());
  auto rows = (*conn)->fetch_all<UnassignedRow>(
      "SELECT id, audio_start_time, audio_end_time FROM transcripts WHERE meeting_id = ? AND speaker_id IS NULL ORDER BY audio_start_time ASC",
      {meeting_id}, [](const database::Row& row) -> database::DbResult<UnassignedRow> {
        auto id = row.text("id");
        if (!id) return std::unexpected(id.error());
        auto start = row.optional_real("audio_start_time");
        if (!start) return std::unexpected(start.error());
        auto end = row.optional_real("audio_end_time");
        if (!end) return std::unexpected(end.error());
        return UnassignedRow{std::move(*id), *start, *end};
      });
  if (!rows) return std::unexpected("Failed to read the transcript: " + rows.error().display());
  return std::move(*rows);
}

std::expected<void, std::string> mark_done(database::Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected("Failed to mark the speakers done: " + conn.error().display());
  // The COALESCE is needed because NULL != 'completed' is NULL in SQL, which would skip a meeting
  // whose status was never set.
  auto done = (*conn)->execute(
      "UPDATE meetings SET diarization_status = 'completed' WHERE id = ? AND COALESCE(diarization_status, '') != 'completed'", {meeting_id});
  if (!done) return std::unexpected("Failed to mark the speakers done: " + done.error().display());
  return {};
}

// "Speaker {n}" with the lowest n from `counter` on that is not taken; the counter moves past it.
std::string next_free_name(std::set<std::string>& taken, std::uint64_t& counter) {
  // With "Speaker 1" and "Speaker 3" taken and the counter at 1, the first call gives "Speaker 2"
  // and leaves the counter at 3; the next finds "Speaker 3" taken and gives "Speaker 4".
  std::string name = fmt::format("Speaker {}", counter);
  while (taken.contains(name)) name = fmt::format("Speaker {}", ++counter);
  ++counter;
  taken.insert(name);
  return name;
}

}  // namespace

std::vector<SpeakerLine> speaker_lines(const std::vector<ResultLine>& lines) {
  std::vector<SpeakerLine> out;
  for (const auto& line : lines) {
    if (blank(line.text)) continue;
    std::optional<std::string> speaker;
    // A blank label becomes no speaker, but the line stays. Other labels are copied untrimmed,
    // since `apply` looks them up by exact id.
    if (line.speaker && !blank(*line.speaker)) speaker = line.speaker;
    out.push_back({std::move(speaker), line.start, line.end});
  }
  return out;
}

std::vector<Assignment> assign_rows(const std::vector<UnassignedRow>& rows, const std::vector<SpeakerLine>& lines) {
  std::vector<Assignment> out;
  for (const auto& row : rows) {
    if (!row.start || !row.end) continue;
    const double start = *row.start, end = *row.end;
    const SpeakerLine* chosen = nullptr;
    double best_overlap = 0.0;
    for (const auto& line : lines) {
      if (!line.speaker) continue;
      // Shared time in seconds, zero or less when the spans do not meet. A row of 10 to 14 shares
      // 1 s with a line of 8 to 11 and 3 s with one of 11 to 15, so it takes the second line's
      // speaker.
      const double overlap = std::min(end, line.end) - std::max(start, line.start);
      if (overlap > 0.0 && (!chosen || overlap > best_overlap)) {
        chosen = &line;
        best_overlap = overlap;
      }
    }
    if (!chosen) {
      double best_gap = 0.0;
      for (const auto& line : lines) {
        if (!line.speaker) continue;
        // A row of 10 to 12 is 1 s from a line that starts at 13, within reach, and 2 s from one
        // that starts at 14, too far. The outer max matters for a row of zero length: at 5, inside
        // a line of 4 to 6, it has no overlap and an inner value of -1, which becomes a gap of 0.
        const double gap = std::max(0.0, std::max(line.start - end, start - line.end));
        if (gap > kNearestReach) continue;
        if (!chosen || gap < best_gap) {
          chosen = &line;
          best_gap = gap;
        }
      }
    }
    // A row with no labelled line in reach gets no pair. The second value is still the cloud's id;
    // `apply` replaces it with a local one.
    if (chosen) out.emplace_back(row.id, *chosen->speaker);
  }
  return out;
}

std::optional<KnownMatch> best_match(std::span<const float> embedding, std::string_view model, std::span<const Speaker> known) {
  if (embedding.empty() || !compatible_model(model) || known.empty()) return std::nullopt;
  // The match holds a pointer into `known`, so that storage must stay in place for as long as the
  // match is used.
  std::optional<KnownMatch> best;
  for (const auto& speaker : known) {
    if (!speaker.voiceprint) continue;
    if (speaker.embedding_model && *speaker.embedding_model != voiceprint::kEmbeddingModel) continue;
    const auto print = voiceprint::voiceprint_from_blob(*speaker.voiceprint);
    if (!print) continue;
    const float similarity = voiceprint::cosine_similarity(embedding, *print);
    if (!best || similarity > best->similarity) best = KnownMatch{&speaker, similarity};
  }
  // The negated comparison also refuses a NaN similarity, for which >= is false.
  if (!best || !(best->similarity >= kMatchThreshold)) return std::nullopt;
  return best;
}

void sample(database::Pool& pool, std::string_view speaker_id, std::string_view meeting_id, const std::vector<float>& embedding, bool refresh) {
  const std::string id = "embedding-" + text::new_uuid_v4();
  if (auto stored = SpeakerEmbeddingsRepository::upsert_sample(pool, id, speaker_id, meeting_id, voiceprint::embedding_to_blob(embedding),
                                                               voiceprint::kEmbeddingModel);
      !stored) {
    // A failed store ends the call, so the voice print is not recomputed for a sample that never
    // went in.
    log::warn(kTarget, "Failed to store a voice sample for {}: {}", speaker_id, stored.error().display());
    return;
  }
  if (!refresh) return;
  if (auto recomputed = SpeakersRepository::recompute_centroid(pool, speaker_id); !recomputed) {
    log::warn(kTarget, "Failed to refresh the voice print of {}: {}", speaker_id, recomputed.error().display());
  }
}

std::expected<ApplyCounts, std::string> apply(database::Pool& pool, std::string_view meeting_id, const std::vector<SpeakerLine>& lines,
                                              const std::vector<CloudSpeaker>& speakers, bool remember_voices) {
  auto rows = unassigned_rows(pool, meeting_id);
  if (!rows) return std::unexpected(rows.error());
  auto pairs = assign_rows(*rows, lines);
  ApplyCounts counts;
  if (pairs.empty()) {
    if (auto done = mark_done(pool, meeting_id); !done) return std::unexpected(done.error());
    return counts;
  }

  std::vector<Speaker> known;
  // When voices are not remembered, `known` stays empty, so `best_match` finds nothing and each
  // labelled speaker becomes a new one without a stored sample.
  if (remember_voices) {
    auto enrolled = SpeakersRepository::get_enrolled_speakers(pool);
    if (!enrolled) return std::unexpected("Failed to load the known voices: " + enrolled.error().display());
    known = std::move(*enrolled);
  }

  // A repeated cloud id keeps its last entry.
  std::map<std::string, const CloudSpeaker*> by_id;
  for (const auto& speaker : speakers) by_id[speaker.id] = &speaker;
  std::vector<std::string> ordered;
  std::set<std::string> assigned;
  for (const auto& [row, cloud_id] : pairs) {
    // Keeps each id once, at its first row. The rows come sorted by start time, so new speakers
    // are numbered in the order in which they first appear.
    if (assigned.insert(cloud_id).second) ordered.push_back(cloud_id);
  }

  // Matching is finished before the first new name is given, because the names of matched speakers
  // must already be in `taken`. Two cloud ids may match the same known speaker; both then map to
  // it.
  std::map<std::string, KnownMatch> matches;
  for (const auto& cloud_id : ordered) {
    const auto entry = by_id.find(cloud_id);
    if (entry == by_id.end()) continue;
    if (auto match = best_match(entry->second->embedding, entry->second->embedding_model, known)) matches.emplace(cloud_id, *match);
  }

  // New names differ from this meeting's speakers, the matched ones and each other; other
  // meetings may hold the same name.
  std::set<std::string> taken;
  for (const auto& [cloud_id, match] : matches) taken.insert(match.speaker->display_name);
  if (auto present = SpeakersRepository::get_speakers_for_meeting(pool, meeting_id)) {
    for (const auto& speaker : *present) taken.insert(speaker.display_name);
  }
  std::uint64_t counter = 1;

  std::map<std::string, std::string> local_id;
  for (const auto& cloud_id : ordered) {
    const auto entry = by_id.find(cloud_id);
    // Null when the id has no entry or the entry has no embedding. The matched branch can use it
    // unchecked, since `best_match` never matches an empty embedding.
    const CloudSpeaker* source = entry != by_id.end() && !entry->second->embedding.empty() ? entry->second : nullptr;
    if (const auto match = matches.find(cloud_id); match != matches.end()) {
      const Speaker& speaker = *match->second.speaker;
      log::info(kTarget, "Cloud voice {} in meeting {} matched {} ({:.3f})", cloud_id, meeting_id, speaker.id, match->second.similarity);
      sample(pool, speaker.id, meeting_id, source->embedding, true);
      ++counts.matched;
      local_id[cloud_id] = speaker.id;
      continue;
    }
    const std::string name = next_free_name(taken, counter);
    const std::string id = "speaker-" + text::new_uuid_v4();
    if (auto created = SpeakersRepository::create_speaker(pool, id, name); !created) {
      return std::unexpected("Failed to create a speaker: " + created.error().display());
    }
    // A sample of another model would later become the speaker's voice print once named, and
    // could never be compared with the others.
    if (remember_voices && source && compatible_model(source->embedding_model)) sample(pool, id, meeting_id, source->embedding, false);
    ++counts.created;
    local_id[cloud_id] = id;
  }

  // `at` cannot throw here: `ordered` holds each cloud id found in the pairs, and the loop above
  // either stored a local id for it or returned.
  for (auto& [row, speaker] : pairs) speaker = local_id.at(speaker);
  auto assigned_rows = SpeakersRepository::assign_transcript_speakers(pool, meeting_id, pairs);
  if (!assigned_rows) return std::unexpected("Failed to assign the speakers: " + assigned_rows.error().display());
  counts.rows_assigned = *assigned_rows;

  // The rows are already assigned at this point, so a failed purge is logged and does not fail the
  // call.
  if (auto purged = SpeakerEmbeddingsRepository::purge_unnamed(pool, kUnnamedSampleAge); !purged) {
    log::warn(kTarget, "Failed to purge the voice data of unnamed speakers: {}", purged.error().display());
  }
  if (auto done = mark_done(pool, meeting_id); !done) return std::unexpected(done.error());
  return counts;
}

}  // namespace brisel_core::cloud::speakers
