// The transcript a write-up was started with (`transcript_chunks`, one row per meeting).
#pragma once

#include <cstdint>
#include <string_view>

#include "database/pool.h"

namespace brisel_core::database::repositories::transcript_chunks {

struct TranscriptChunksRepository {
  // Inserts the meeting's row or replaces its text, provider, model, sizes and created_at.
  // `meeting_name` is left as it is (the write-up fills it when it renames the meeting).
  static DbResult<void> save_transcript_data(Pool& pool, std::string_view meeting_id, std::string_view transcript_text,
                                             std::string_view model, std::string_view model_name, std::int32_t chunk_size,
                                             std::int32_t overlap);
};

}  // namespace brisel_core::database::repositories::transcript_chunks
