// The meetings waiting for speaker separation while another meeting's runs, kept in the database
// (`diarization_queue`) so that a queued meeting is still separated after a restart. Only ids and
// the time each was queued are kept; a meeting that is deleted leaves the queue with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"

namespace app_lib::audio::diarization::queue {

// Puts the meeting at the end of the queue; a meeting already queued keeps its place.
brisel_core::database::DbResult<void> add(brisel_core::database::Pool& pool, std::string_view meeting_id);

// Takes the meeting queued first off the queue; none when the queue is empty.
brisel_core::database::DbResult<std::optional<std::string>> take_first(brisel_core::database::Pool& pool);

// The queued meetings, first queued first.
brisel_core::database::DbResult<std::vector<std::string>> list(brisel_core::database::Pool& pool);

// Takes the meeting off the queue, wherever it stands.
brisel_core::database::DbResult<void> remove(brisel_core::database::Pool& pool, std::string_view meeting_id);

}  // namespace app_lib::audio::diarization::queue
