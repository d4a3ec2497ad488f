// Voice samples: one per speaker and meeting, from which a speaker's voice print is computed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "database/connection.h"
#include "database/pool.h"

namespace brisel_core::database::repositories::speaker_embeddings {

// The speakers the system named itself ("Speaker " and digits only), never the user's own.
inline constexpr std::string_view kUnnamedSpeakers =
    "display_name GLOB 'Speaker [0-9]*' AND display_name NOT GLOB 'Speaker [0-9]*[^0-9]*' AND id != 'speaker-me'";

struct SpeakerEmbeddingsRepository {
  // Stores the sample of a speaker in a meeting, replacing the earlier one of the same pair.
  static DbResult<void> upsert_sample(Pool& pool, std::string_view sample_id, std::string_view speaker_id,
                                      std::string_view meeting_id, const Bytes& sample, std::string_view embedding_model);

  // Clears the voice print of every unnamed speaker, and deletes those speakers' samples that
  // belong to no meeting or are older than `max_age`. Returns (prints cleared, samples deleted).
  static DbResult<std::pair<std::uint64_t, std::uint64_t>> purge_unnamed(Pool& pool, std::chrono::seconds max_age);
};

}  // namespace brisel_core::database::repositories::speaker_embeddings
