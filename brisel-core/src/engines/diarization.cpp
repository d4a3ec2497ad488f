/*
 * Turns clusters of speech into stored speakers. Merging rewrites cluster ids in the segments and
 * gives up the embeddings of joined clusters, assignment places transcript lines by segment times
 * alone, and labelling looks embeddings up by the ids found in the segments, so segments and
 * embeddings must share one set of ids. The first two steps and the voice comparison touch no
 * database; labelling reads and writes through the pool. There, a failed sample or centroid write
 * is only logged, while a failed read of the voices or a failed speaker row ends the labelling
 * with an error.
 */
#include "engines/diarization.h"

#include <bit>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include "database/repositories/speaker.h"
#include "database/repositories/speaker_embeddings.h"
#include "diag/diag.h"
#include "log/log.h"
#include "text/uuid.h"

namespace brisel_core::engines::diarization {

namespace {

constexpr std::string_view kTarget = "brisel_core::engines::diarization";

using database::models::Speaker;
using database::repositories::speaker::SpeakersRepository;
using database::repositories::speaker_embeddings::SpeakerEmbeddingsRepository;

// The distinct clusters of the segments, in order of first appearance.
std::vector<std::int32_t> clusters_in_order(std::span<const Segment> segments) {
  std::vector<std::int32_t> order;
  std::unordered_set<std::int32_t> seen;
  for (const auto& segment : segments) {
    if (seen.insert(segment.cluster).second) order.push_back(segment.cluster);
  }
  return order;
}

// A key whose unsigned order is the IEEE-754 total order of the floats: negative NaN below
// everything, positive NaN above.
std::uint32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  // Flipping all bits of a negative reverses its order, and setting the top bit lifts positives
  // above it: 1.0 (0x3F800000) becomes 0xBF800000, while -1.0 (0xBF800000) becomes 0x407FFFFF,
  // which is lower.
  return (bits & 0x8000'0000u) ? ~bits : bits | 0x8000'0000u;
}

}  // namespace

// --- Merging and assignment ---

std::pair<std::vector<Segment>, ClusterEmbeddings> merge_similar_clusters(std::vector<Segment> segments, ClusterEmbeddings embeddings) {
  if (embeddings.size() < 2) return {std::move(segments), std::move(embeddings)};

  std::vector<std::int32_t> kept;
  std::map<std::int32_t, std::int32_t> remap;
  // Going by first appearance decides which id survives: the cluster heard earlier is kept and the
  // later one takes its id.
  for (const std::int32_t cluster : clusters_in_order(segments)) {
    const auto own = embeddings.find(cluster);
    if (own == embeddings.end()) {
      // Not added to `kept`, so no later cluster is compared with it, and the lookups by `at`
      // below find an embedding for each kept id.
      remap[cluster] = cluster;
      continue;
    }
    // Always against the embeddings as given: merging never moves a kept cluster's embedding, so
    // chains of alike clusters cannot form.
    std::optional<std::pair<std::int32_t, float>> best;
    // For example, if cluster 1 scores 0.50 against cluster 0, both are kept; if cluster 2 then
    // scores 0.62 against 0 and 0.70 against 1, it joins 1.
    for (const std::int32_t candidate : kept) {
      const float similarity = voiceprint::cosine_similarity(own->second, embeddings.at(candidate));
      if (!best || total_order_key(similarity) >= total_order_key(best->second)) best.emplace(candidate, similarity);
    }
    // A positive NaN outranks the numbers in the total order, but this comparison is false for it,
    // so such a cluster stays separate.
    if (best && best->second >= kMergeThreshold) {
      log::info(kTarget, "Merging diarization cluster {} into cluster {} (intra-meeting similarity {:.3f})", cluster, best->first,
                best->second);
      remap[cluster] = best->first;
    } else {
      kept.push_back(cluster);
      remap[cluster] = cluster;
    }
  }

  for (auto& segment : segments) {
    if (const auto to = remap.find(segment.cluster); to != remap.end()) segment.cluster = to->second;
  }
  ClusterEmbeddings survivors;
  // `kept` holds only clusters seen in the segments, so an embedding without a segment is dropped
  // here, though the early return above would leave it in place.
  for (const std::int32_t cluster : kept) survivors.emplace(cluster, std::move(embeddings.at(cluster)));
  return {std::move(segments), std::move(survivors)};
}

std::vector<LineCluster> assign_speakers_to_transcripts(std::span<const TranscriptLine> lines, std::span<const Segment> segments) {
  std::vector<LineCluster> out;
  if (segments.empty()) return out;
  for (const auto& line : lines) {
    if (!line.start || !line.end) continue;
    const double start = *line.start, end = *line.end;

    std::optional<std::int32_t> chosen;
    double best_overlap = 0.0;
    for (const auto& segment : segments) {
      // fmin and fmax pass over an operand that is not a number.
      const double overlap = std::fmin(end, static_cast<double>(segment.end)) - std::fmax(start, static_cast<double>(segment.start));
      // A line from 2 to 5 s overlaps a segment from 0 to 3 by 1 s and one from 3 to 6 by 2 s, so
      // it takes the second. Spans that merely touch give 0 and do not count.
      if (overlap > 0.0 && overlap > best_overlap) {
        best_overlap = overlap;
        chosen = segment.cluster;
      }
    }
    if (!chosen) {
      double nearest = std::numeric_limits<double>::infinity();
      for (const auto& segment : segments) {
        // Start is measured against start, not across the gap: for a line starting at 10 s, a
        // segment from 0 to 9.5 is 10 s away and one from 12 to 13 is 2 s away, so the latter is
        // chosen.
        const double distance = std::fabs(start - static_cast<double>(segment.start));
        if (std::isfinite(distance) && distance < nearest) {
          nearest = distance;
          chosen = segment.cluster;
        }
      }
    }
    if (chosen) out.emplace_back(line.id, *chosen);
  }
  return out;
}

// --- Voice prints ---

std::optional<VoiceMatch> find_best_voice_match(const Embedding& embedding, std::span<const Speaker> candidates) {
  // The result points into `candidates`, so that storage must outlive it and stay unmoved.
  std::optional<VoiceMatch> best;
  std::size_t voices = 0;
  for (const auto& candidate : candidates) {
    if (!candidate.voiceprint) continue;
    ++voices;
    const auto print = voiceprint::voiceprint_from_blob(*candidate.voiceprint);
    if (!print) continue;
    const float score = voiceprint::cosine_similarity(embedding, *print);
    // Strictly greater: the earlier of equal scores stays, and a score that is not a number
    // replaces nothing.
    if (!best || score > best->score) best = VoiceMatch{&candidate, score};
  }
  if (!best) {
    diag::note("voices", fmt::format("a voice had no saved voice prints to compare with ({} saved voices in all)", candidates.size()));
    return std::nullopt;
  }
  // The unrounded score decides, and the threshold itself counts as a match. The note rounds to
  // two places, so 0.746 is shown as 0.75 and still reported as no match.
  const bool matched = best->score >= kMatchThreshold;
  diag::note("voices", fmt::format("a voice was compared with {} saved voice prints: best score {:.2f}, a match needs {:.2f}: {}", voices,
                                   best->score, kMatchThreshold, matched ? "matched" : "no match"));
  if (!matched) return std::nullopt;
  return best;
}

void persist_cluster_embedding_sample(database::Pool& pool, std::string_view speaker_id, std::string_view meeting_id,
                                      const std::optional<Embedding>& embedding, bool recompute) {
  if (!embedding) return;
  const std::string sample_id = "embedding-" + text::new_uuid_v4();
  if (auto stored = SpeakerEmbeddingsRepository::upsert_sample(pool, sample_id, speaker_id, meeting_id, voiceprint::embedding_to_blob(*embedding),
                                                               voiceprint::kEmbeddingModel);
      !stored) {
    log::warn(kTarget, "Failed to persist embedding sample for speaker {}: {}", speaker_id, stored.error().display());
  }
  if (!recompute) return;
  if (auto recomputed = SpeakersRepository::recompute_centroid(pool, speaker_id); !recomputed) {
    log::warn(kTarget, "Failed to recompute centroid for speaker {}: {}", speaker_id, recomputed.error().display());
  }
}

std::expected<ClusterSpeakers, std::string> label_and_persist_clusters(database::Pool& pool, std::string_view meeting_id,
                                                                       std::span<const Segment> segments, std::span<const Speaker> enrolled,
                                                                       const ClusterEmbeddings& embeddings, bool store_samples) {
  ClusterSpeakers result;
  result.order = clusters_in_order(segments);

  // The voices were read when the separation began; one forgotten since (an erasure, the user)
  // must not get a sample, a print or lines again.
  std::vector<Speaker> still_enrolled;
  // This comes before any write, so a failed read leaves no speaker or sample behind.
  if (!enrolled.empty()) {
    auto now = SpeakersRepository::get_enrolled_speakers(pool);
    if (!now) return std::unexpected("Failed to read the stored voices: " + now.error().display());
    std::set<std::string> ids;
    for (const auto& speaker : *now) ids.insert(speaker.id);
    for (const auto& speaker : enrolled) {
      // The copy from `enrolled` is kept, not the fresh row: the second read decides only who is
      // eligible, while voice prints and names are those of the first.
      if (ids.contains(speaker.id)) still_enrolled.push_back(speaker);
    }
  }

  // All clusters are matched before any is labelled, because numbering must avoid every matched
  // name, including those of clusters that come later. The matches point into `still_enrolled`,
  // which must not change from here on. Several clusters may match the same speaker.
  std::map<std::int32_t, VoiceMatch> matches;
  for (const std::int32_t cluster : result.order) {
    const auto own = embeddings.find(cluster);
    if (own == embeddings.end()) continue;
    if (auto match = find_best_voice_match(own->second, still_enrolled)) matches.emplace(cluster, *match);
  }

  // New names are kept apart from the matched speakers' names and from each other only; other
  // stored speakers are not consulted.
  std::set<std::string> used_names;
  for (const auto& [cluster, match] : matches) used_names.insert(match.speaker->display_name);
  int counter = 1;

  for (const std::int32_t cluster : result.order) {
    const auto own = embeddings.find(cluster);
    // A cluster without an embedding cannot be in `matches`, so it always goes on to a new
    // speaker, and no sample is stored for it.
    const std::optional<Embedding> embedding = own == embeddings.end() ? std::nullopt : std::optional<Embedding>(own->second);
    if (const auto match = matches.find(cluster); match != matches.end()) {
      const Speaker& speaker = *match->second.speaker;
      log::info(kTarget, "Matched cluster {} in meeting {} to existing speaker {} (score {:.3f})", cluster, meeting_id, speaker.id,
                match->second.score);
      persist_cluster_embedding_sample(pool, speaker.id, meeting_id, embedding, true);
      result.speaker_ids[cluster] = speaker.id;
      continue;
    }
    // With "Speaker 1" and "Speaker 2" already used, the counter moves from 1 to 3 and gives
    // "Speaker 3"; the next search starts at 4.
    std::string name = fmt::format("Speaker {}", counter);
    while (used_names.contains(name)) name = fmt::format("Speaker {}", ++counter);
    ++counter;
    used_names.insert(name);
    const std::string id = "speaker-" + text::new_uuid_v4();
    if (auto created = SpeakersRepository::create_speaker(pool, id, name); !created) {
      return std::unexpected("Failed to create speaker row: " + created.error().display());
    }
    // Follows the creation of the row, so a sample is never stored for a speaker whose row failed.
    // No centroid is recomputed for a new speaker here.
    if (store_samples) persist_cluster_embedding_sample(pool, id, meeting_id, embedding, false);
    result.speaker_ids[cluster] = id;
  }
  return result;
}

}  // namespace brisel_core::engines::diarization
