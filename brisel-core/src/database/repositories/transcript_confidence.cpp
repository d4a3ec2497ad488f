/*
 * Turns the confidence data stored for transcript lines into the values shown with each line.
 * for_meeting loads the stored values keyed by transcript id; session_lines walks the resolved
 * lines in order, looks each one up by id in the caller's maps, and passes the match through
 * line_view, which settles the confidence, the low flag and the uncertain word. A lookup that
 * finds nothing leaves its fields at their defaults, and the line is still returned.
 */
#include "database/repositories/transcript_confidence.h"

#include <cmath>
#include <limits>

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"
#include "sessions/confidence.h"

namespace brisel_core::database::repositories::transcript_confidence {
namespace {

// Below this the line is shown as uncertain; the value itself is not low.
constexpr float kLowConfidence = 0.5f;

std::optional<float> shown_confidence(const std::optional<float>& stored) {
  // A NaN fails both range comparisons below and would pass through unchanged, so non-finite
  // values are dropped first. Finite ones are clamped: 1.2 becomes 1.0 and -0.1 becomes 0.0.
  if (!stored || !std::isfinite(*stored)) return std::nullopt;
  if (*stored < 0.0f) return 0.0f;
  if (*stored > 1.0f) return 1.0f;
  return *stored;
}

// True when the word still sits at [start, end) characters of `shown`, as recognised.
bool word_in_place(const StoredConfidence& stored, std::string_view recognised, std::string_view shown) {
  if (!stored.uncertain_word || !stored.uncertain_start || !stored.uncertain_end) return false;
  // Positions refer to the recognised text; once the text was corrected they describe nothing.
  if (shown != recognised) return false;
  const std::int64_t start = *stored.uncertain_start;
  const std::int64_t end = *stored.uncertain_end;
  // Negative values are refused because the casts to unsigned below would turn -1 into a huge
  // position. The upper bound on `end` lets line_view narrow it to 32 bits without loss.
  if (start < 0 || end < 0 || end > std::numeric_limits<std::uint32_t>::max()) return false;
  // A byte count stored in place of a character count fails here.
  return sessions::confidence::range_matches(shown, *stored.uncertain_word, static_cast<std::uint64_t>(start),
                                             static_cast<std::uint64_t>(end));
}

// The pointer refers into `map`, so it is valid only while the map lives and the entry stays in
// it. Null means no entry.
template <typename V>
const V* find(const std::unordered_map<std::string, V>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// The query leaves out rows with neither a confidence nor an uncertain word, so an id absent from
// the map means there is nothing to show; line_view takes that case as a null pointer.
DbResult<std::unordered_map<std::string, StoredConfidence>> for_meeting(Pool& pool, std::string_view meeting_id) {
  using Entry = std::pair<std::string, StoredConfidence>;
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto entries = (*conn)->fetch_all<Entry>(
      "SELECT id, confidence, uncertain_word, uncertain_start, uncertain_end FROM transcripts "
      "WHERE meeting_id = ? AND (confidence IS NOT NULL OR uncertain_word IS NOT NULL)",
      {meeting_id}, [](const Row& row) -> DbResult<Entry> {
        Entry e;
        std::optional<double> confidence;
        models::RowFields f(row);
        f.read(e.first, &Row::text, "id")
            .read(confidence, &Row::optional_real, "confidence")
            .read(e.second.uncertain_word, &Row::optional_text, "uncertain_word")
            .read(e.second.uncertain_start, &Row::optional_integer, "uncertain_start")
            .read(e.second.uncertain_end, &Row::optional_integer, "uncertain_end");
        if (confidence) e.second.confidence = static_cast<float>(*confidence);
        return f.finish(std::move(e));
      });
  if (!entries) return std::unexpected(entries.error());
  std::unordered_map<std::string, StoredConfidence> out;
  out.reserve(entries->size());
  for (auto& [id, stored] : *entries) out.insert_or_assign(std::move(id), std::move(stored));
  return out;
}

// An edited line keeps its confidence value but not the low flag: 0.42 is low on an untouched line
// and not on an edited one, and exactly 0.5 is not low. A null `stored` gives the default view.
LineConfidence line_view(const StoredConfidence* stored, std::string_view recognised, std::string_view shown, bool edited) {
  LineConfidence view;
  if (!stored) return view;
  view.confidence = shown_confidence(stored->confidence);
  if (word_in_place(*stored, recognised, shown)) {
    view.uncertain_word = stored->uncertain_word;
    view.uncertain_start = static_cast<std::uint32_t>(*stored->uncertain_start);
    view.uncertain_end = static_cast<std::uint32_t>(*stored->uncertain_end);
  }
  // A line the user corrected has been read by a person; it is no longer shown as uncertain.
  view.low_confidence = view.confidence && !edited && *view.confidence < kLowConfidence;
  return view;
}

void SessionLine::write_json(std::string& out) const {
  models::json::ObjectWriter(out)
      .text("id", id)
      .real("t", t)
      .real("end", end)
      .text("speakerId", speaker_id)
      .text("speakerName", speaker_name)
      .text("text", text)
      .boolean("edited", edited)
      .real32("confidence", confidence)
      .boolean("lowConfidence", low_confidence)
      .text("uncertainWord", uncertain_word)
      .unsigned32("uncertainStart", uncertain_start)
      .unsigned32("uncertainEnd", uncertain_end)
      .close();
}

std::string SessionLine::to_json() const { return models::json::to_json(*this); }

std::vector<SessionLine> session_lines(const std::vector<transcript_edit::ResolvedLine>& lines, const SessionLookups& lookups) {
  std::vector<SessionLine> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    SessionLine s;
    s.id = line.id;
    s.t = line.audio_start_time;
    if (const auto* end = find(lookups.end_times, line.id)) s.end = *end;
    s.speaker_id = line.speaker_id;
    // A speaker id without a known name is kept, and only the name stays unset.
    if (line.speaker_id) {
      if (const auto* name = find(lookups.speaker_names, *line.speaker_id)) s.speaker_name = *name;
    }
    s.text = line.text;
    s.edited = line.edited;
    const auto* recognised = find(lookups.recognised_texts, line.id);
    // Without a recognised text an empty view is passed. It differs from any non-empty line text,
    // so word_in_place rejects the stored positions and no uncertain word is shown.
    const auto view = line_view(find(lookups.confidence, line.id), recognised ? std::string_view(*recognised) : std::string_view(),
                                line.text, line.edited);
    s.confidence = view.confidence;
    s.low_confidence = view.low_confidence;
    s.uncertain_word = view.uncertain_word;
    s.uncertain_start = view.uncertain_start;
    s.uncertain_end = view.uncertain_end;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace brisel_core::database::repositories::transcript_confidence
