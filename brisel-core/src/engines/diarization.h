// The pure steps and the voice-print step of speaker separation: joining clusters that are one
// person, giving transcript lines the cluster of the speech they lie in, and turning each cluster
// of a meeting into a speaker, known by its voice print or new.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/models/speaker.h"
#include "database/pool.h"
#include "engines/voiceprint.h"

namespace brisel_core::engines::diarization {

using voiceprint::Embedding;

// A stretch of speech: seconds from the start of the recording and its cluster. The user's own
// microphone speech carries kOwnVoice.
struct Segment {
  float start = 0.0f;
  float end = 0.0f;
  std::int32_t cluster = 0;

  bool operator==(const Segment&) const = default;
};

inline constexpr std::int32_t kOwnVoice = -1;

// The embedding of each cluster with enough speech for one.
using ClusterEmbeddings = std::map<std::int32_t, Embedding>;

// Clusters at least this alike are one person.
inline constexpr float kMergeThreshold = 0.6f;
// A voice at least this alike to a voice print is that speaker.
inline constexpr float kMatchThreshold = 0.75f;

// --- Merging and assignment ---

// Joins each cluster, in order of first appearance, to the earlier kept cluster its embedding is
// most alike to (the later of equals), when that similarity is at least kMergeThreshold; clusters
// without an embedding stay as they are and join nothing. With fewer than two embeddings nothing
// changes. The segments keep their order and count, only merged ids change; the map keeps the
// kept clusters' embeddings as given.
std::pair<std::vector<Segment>, ClusterEmbeddings> merge_similar_clusters(std::vector<Segment> segments, ClusterEmbeddings embeddings);

// A transcript line as assignment sees it: its id and its place in the audio, in seconds.
struct TranscriptLine {
  std::string id;
  std::optional<double> start;
  std::optional<double> end;
};

// (line id, cluster)
using LineCluster = std::pair<std::string, std::int32_t>;

// Each line with a start and an end gets the cluster of the segment that overlaps it most (the
// first of equals), or, when none overlaps, of the segment whose start is nearest to the line's
// (the first of equals). In line order; lines without times, or without a finite choice, are left
// out.
std::vector<LineCluster> assign_speakers_to_transcripts(std::span<const TranscriptLine> lines, std::span<const Segment> segments);

// --- Voice prints ---

struct VoiceMatch {
  const database::models::Speaker* speaker = nullptr;  // one of the candidates given
  float score = 0.0f;
};

// The candidate whose voice print is most like `embedding` (the earlier of equals), when it
// scores at least kMatchThreshold. Candidates without a decodable voice print are skipped; one
// of another dimension scores 0. Writes one "voices" diagnostics note per call.
std::optional<VoiceMatch> find_best_voice_match(const Embedding& embedding, std::span<const database::models::Speaker> candidates);

// Stores `embedding` as the speaker's voice sample of the meeting (replacing an earlier one) and,
// with `recompute`, recomputes the speaker's voice print, even after a failed store. Without an
// embedding nothing happens. Failures are logged; never fails to its caller.
void persist_cluster_embedding_sample(database::Pool& pool, std::string_view speaker_id, std::string_view meeting_id,
                                      const std::optional<Embedding>& embedding, bool recompute);

// The speaker of each cluster, and the clusters in order of first appearance.
struct ClusterSpeakers {
  std::vector<std::int32_t> order;
  std::map<std::int32_t, std::string> speaker_ids;
};

// Gives every cluster of the segments a speaker: the known speaker its embedding matches among
// `enrolled` (which also gets the sample and a recomputed voice print), or a new "Speaker {n}",
// numbered past the matched speakers' names and the names made here, that gets the sample only
// with `store_samples`. Of `enrolled`, only the speakers that still have a voice print now are
// matched. Fails with "Failed to create speaker row: {}"; speakers made before the failure stay.
// A separation calls it under its meeting's write (sync/meeting_work.h).
std::expected<ClusterSpeakers, std::string> label_and_persist_clusters(database::Pool& pool, std::string_view meeting_id,
                                                                       std::span<const Segment> segments,
                                                                       std::span<const database::models::Speaker> enrolled,
                                                                       const ClusterEmbeddings& embeddings, bool store_samples);

}  // namespace brisel_core::engines::diarization
