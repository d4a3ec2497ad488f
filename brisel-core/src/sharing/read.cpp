/*
 * Passes each read with its arguments unchanged to the repository method that holds its statement,
 * and hands back the result or error as it comes. The functions share no state, and each takes its
 * connection from the pool by itself, so rows may change between two reads that make up one export
 * or payload.
 */
#include "sharing/read.h"

#include "database/repositories/meeting.h"
#include "database/repositories/speaker.h"
#include "database/repositories/transcript_edit.h"

namespace brisel_core::sharing::read {

namespace repos = database::repositories;
using database::DbResult;
using database::Pool;

DbResult<std::vector<database::models::Transcript>> all_transcripts(Pool& pool, std::string_view meeting_id) {
  return repos::meeting::MeetingsRepository::get_all_meeting_transcripts(pool, meeting_id);
}

DbResult<std::vector<database::models::Speaker>> speakers_by_ids(Pool& pool, const std::vector<std::string>& ids) {
  return repos::speaker::SpeakersRepository::get_speakers_by_ids(pool, ids);
}

DbResult<std::optional<database::models::MeetingModel>> meeting_metadata(Pool& pool, std::string_view meeting_id) {
  return repos::meeting::MeetingsRepository::get_meeting_metadata(pool, meeting_id);
}

DbResult<std::vector<database::models::TranscriptEdit>> edits_for_meeting(Pool& pool, std::string_view meeting_id) {
  return repos::transcript_edit::TranscriptEditsRepository::list_for_meeting(pool, meeting_id);
}

}  // namespace brisel_core::sharing::read
