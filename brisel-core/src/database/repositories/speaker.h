// Speakers: global identities a transcript line points to, recognised across meetings through
// their voice print. A voice print is the plain mean of the speaker's stored samples (one per
// meeting, see speaker_embeddings), so it can be recomputed from what is stored at any time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/models/speaker.h"
#include "database/pool.h"

namespace brisel_core::database::repositories::speaker {

// Voice prints and samples: little-endian 32-bit floats, no header; a trailing group of fewer than
// 4 bytes is completed with zero bytes into one more value.
std::vector<float> decode_floats(const Bytes& bytes);
Bytes encode_floats(const std::vector<float>& values);

// (transcript line id, speaker id)
using LineSpeaker = std::pair<std::string, std::string>;

// Stateless; each method borrows connections from the pool for the call only.
struct SpeakersRepository {
  // A new speaker without a voice print; an id that exists fails with the constraint error.
  static DbResult<void> create_speaker(Pool& pool, std::string_view id, std::string_view display_name);
  // True when a speaker had the id.
  static DbResult<bool> rename_speaker(Pool& pool, std::string_view id, std::string_view display_name);
  // Sets the speaker's print to the mean of its samples, with the first sample's model; without
  // samples nothing is written.
  static DbResult<void> recompute_centroid(Pool& pool, std::string_view speaker_id);
  // The speakers among `ids`, each once, in the database's order; an empty list reads nothing.
  static DbResult<std::vector<models::Speaker>> get_speakers_by_ids(Pool& pool, const std::vector<std::string>& ids);
  // Speakers with a voice print, the user's own speaker excepted.
  static DbResult<std::vector<models::Speaker>> get_enrolled_speakers(Pool& pool);
  // The speakers of at least one line of the meeting, each once.
  static DbResult<std::vector<models::Speaker>> get_speakers_for_meeting(Pool& pool, std::string_view meeting_id);
  // Sets each line's speaker, then marks the meeting's diarization completed, all or nothing.
  // Generated, unnamed speakers the meeting's lines or samples named before, and that no line or
  // correction uses afterwards (an earlier separation's), go with their samples. Returns the
  // number of line rows changed.
  static DbResult<std::uint64_t> assign_transcript_speakers(Pool& pool, std::string_view meeting_id,
                                                           const std::vector<LineSpeaker>& assignments);
  // Folds into `kept_id` every other speaker (never the user's own) named `name` (both trimmed,
  // ASCII letters folded) that has a line in a meeting where `kept_id` has one: lines, line
  // corrections and samples move over (a sample that would be a duplicate stays and goes with the
  // duplicate), then the duplicate is deleted, each duplicate in a transaction of its own. The
  // kept speaker's voice print is recomputed when any was merged. Answers how many were merged;
  // on a failure, those merged before it stay merged.
  static DbResult<std::size_t> merge_same_named_in_shared_meetings(Pool& pool, std::string_view kept_id, std::string_view name);
};

}  // namespace brisel_core::database::repositories::speaker
