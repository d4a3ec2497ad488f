// The session page's small operations that are no read model of their own: the known voices with
// their share of speaking time, and learning vocabulary from a corrected transcript line. The
// records the voice and speaker commands answer with are here too. The guarded removal of a
// meeting folder is `api::meeting_edits::remove_meeting_folder` in the application, over
// `settings::retention::inside_roots`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/models/transcript_edit.h"
#include "database/pool.h"
#include "dictionary/correction.h"

namespace brisel_core::sessions::actions {

// One known voice.
struct Voice {
  std::string id;
  std::string name;
  bool named = false;       // false for an automatic label ("Speaker 2")
  std::int64_t lines = 0;   // lines attributed to the speaker
  double share = 0;         // of the speaking time of all listed voices, 0..1
  std::int64_t sessions = 0;  // distinct meetings with lines of the speaker

  // {"id","name","named","lines","share","sessions"}
  void write_json(std::string& out) const;
  std::string to_json() const;
};

// What a speaker rename did.
struct SpeakerRenameResult {
  std::string speaker_id;
  std::string display_name;
  bool merged = false;  // the speaker was merged into one that already had the name

  // {"speaker_id","display_name","merged"}
  void write_json(std::string& out) const;
  std::string to_json() const;
};

// The speakers with lines (the user's own speaker left out), most speaking time first, counted
// over all meetings or only `meeting_id`'s lines. A line speaks for end − start, else its
// duration, else 0; lines count for their stored speaker (corrections of the speaker are not
// followed). Fails with the database error.
database::DbResult<std::vector<Voice>> voices(database::Pool& pool, std::optional<std::string_view> meeting_id);
database::DbResult<std::vector<Voice>> all_voices(database::Pool& pool);
database::DbResult<std::vector<Voice>> session_voices(database::Pool& pool, std::string_view meeting_id);

// What learning from a line edit calls: the vocabulary's corrections between two texts, and the
// recording of one correction.
struct CorrectionLearning {
  std::function<std::vector<dictionary::correction::Correction>(std::string_view before, std::string_view after, bool require_filter)>
      corrections = dictionary::correction::line_edit_corrections;
  std::function<void(database::Pool&, std::string_view misheard, std::string_view term, std::string_view source)> contribute =
      dictionary::contribute_correction;
};

// Teaches the vocabulary the corrections between the line's recognised text (never an earlier
// correction) and `new_text`, each with the source "correction", one after the other. With
// `explicit_request` (the user asked to add the correction) every correction is learned;
// otherwise only those that look like a name or a term. A line that is not the meeting's, or a
// failed read, learns nothing; nothing is reported either way.
void learn_from_line_edit(database::Pool& pool, std::string_view meeting_id, std::string_view line_id, std::string_view new_text,
                          bool explicit_request, const CorrectionLearning& learning = {});

// The name a voice gets: `name` trimmed, or "Speaker N" for a blank one (N counting every speaker
// but the user's own, the one named included). A name that does not begin with "Speaker " then
// folds in the other voices of that name that share a meeting with this one. The user's own voice
// is refused, "The \"Me\" voice keeps its name"; other failures: the counting's database error
// alone, "Failed to name the speaker: {}" or "Failed to merge the speakers: {}". An unknown id is
// no error: nothing changes and the name is answered.
std::expected<std::string, std::string> name_voice(database::Pool& pool, std::string_view speaker_id, std::string_view name);

// Whether a line edit teaches the vocabulary: the user asked, the preference said so, or not.
enum class Learning { Explicit, ByPreference, Off };

// Saves the line's correction (`TranscriptEditsRepository::set`), learns from a correction that
// keeps a text unless `learning` is Off, and rewrites the meeting's Markdown file after a saved
// and a removed correction alike. Fails only with the save's database error, before anything else.
database::DbResult<std::optional<database::models::TranscriptEdit>> edit_transcript_line(
    database::Pool& pool, std::string_view meeting_id, std::string_view line_id, const std::optional<std::string>& text,
    const std::optional<std::string>& speaker_id, Learning learning, const CorrectionLearning& learner = {});

}  // namespace brisel_core::sessions::actions
