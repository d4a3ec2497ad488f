// Erasing a person from the stored meetings, core side: the search that shows where the person
// speaks or is named, and the building blocks the erasure run shares with it. Scrubbing stored
// records is in erasure_scrub.h, receipts in erasure_receipts.h. Nothing here keeps or logs the
// searched name.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/pool.h"
#include "settings/privacy/matching.h"

namespace brisel_core::settings::privacy::erasure {

using matching::Needle;
// Speaker ids, or transcript line ids.
using IdSet = std::unordered_set<std::string>;

// The user's own speaker: never the person searched for.
inline constexpr std::string_view kSpeakerMe = "speaker-me";

// One meeting as the erasure reads it.
struct MeetingRow {
  std::string id;
  std::string title;
  std::string created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> folder_path;
  std::optional<std::string> held_at;  // held when present, whatever it holds

  bool held() const { return held_at.has_value(); }
  // The last component of the folder (a trailing separator ignored), with bytes that are not
  // UTF-8 as U+FFFD; nothing without a folder or a last component.
  std::optional<std::string> folder_name() const;
  // The start (`started_at`, else `created_at`) as RFC 3339 in UTC with "+00:00"; `created_at` as
  // stored when neither reads as a time.
  std::string start_rfc3339() const;
};

// One transcript line, with the speaker the user moved it to, if any.
struct Line {
  std::string id;
  std::string text;
  std::optional<double> audio_start_time;
  std::optional<std::string> speaker_id;
  std::optional<std::string> corrected_speaker;

  // The corrected speaker when there is one, else the line's own.
  const std::optional<std::string>& effective_speaker() const { return corrected_speaker ? corrected_speaker : speaker_id; }
  // Whether the line's own or its corrected speaker is in `speakers`.
  bool refers_to(const IdSet& speakers) const;
};

// A meeting in which the person speaks or is named.
struct SearchMatch {
  std::string meeting_id;
  std::string title;
  std::string started_at;
  std::uint64_t line_count = 0;     // lines whose effective speaker is the person's
  std::uint64_t mention_count = 0;  // the name in the meeting's texts, the person's own lines left out
  bool held = false;

  // {"meetingId","title","startedAt","lineCount","mentionCount","held"}
  void write_json(std::string& out) const;
};

struct SearchResult {
  std::string query;  // the typed text, trimmed
  std::vector<SearchMatch> matches;  // latest start first
  std::uint64_t total_lines = 0;
  std::uint64_t voice_prints = 0;
  std::uint64_t other_mentions = 0;

  // {"query","matches","totalLines","voicePrints","otherMentions"}
  void write_json(std::string& out) const;
};
void to_json(nlohmann::json& j, const SearchResult& value);

// What one meeting holds of the person.
struct MeetingScan {
  std::uint64_t line_count = 0;
  std::uint64_t mention_count = 0;
  bool found = false;
};

// Every meeting in which the person speaks or is named, counted, without changing anything. A
// name of fewer than two characters fails with "Type at least two characters of the name"; a
// database failure with "The search failed: " and its text.
std::expected<SearchResult, std::string> search(database::Pool& pool, std::string_view typed);

// The ids of the speakers (never "speaker-me") whose display name holds the name, in row order.
database::DbResult<std::vector<std::string>> matching_speakers(database::Connection& c, const Needle& needle);

// Whether the speaker has a voice print or at least one stored voice sample.
database::DbResult<bool> has_voice(database::Connection& c, std::string_view speaker_id);

// Every meeting, newest `created_at` first.
database::DbResult<std::vector<MeetingRow>> load_meetings(database::Connection& c);

// The meeting's lines in order of their start.
database::DbResult<std::vector<Line>> load_lines(database::Connection& c, std::string_view meeting_id);

// The name's occurrences in the webhook deliveries, by meeting id (count_deliveries in
// erasure_scrub.h reads them for every meeting at once).
using DeliveryMentions = std::unordered_map<std::string, std::uint64_t>;

// The person's lines in the meeting, the name's occurrences in its stored texts (the person's own
// lines left out), and whether the meeting names the person at all (lines, texts or folder): what
// scrub_sources counts, each line read once, the deliveries' share taken from `deliveries`.
database::DbResult<MeetingScan> scan_meeting(database::Connection& c, const Needle& needle, const MeetingRow& meeting, const IdSet& speakers,
                                             const DeliveryMentions& deliveries);

// Whether the scrub routines only count the mentions or also replace them.
enum class ScrubMode { Counting, Changing };

// The name in records that belong to no meeting: dictation texts (each occurrence), vocabulary
// entries (at most one per entry: a matching term deletes the entry, else a matching misheard form
// is cleared). Returns the count; in changing mode the records are changed too.
database::DbResult<std::uint64_t> scrub_other_records(database::Connection& c, const Needle& needle, ScrubMode mode);

}  // namespace brisel_core::settings::privacy::erasure
