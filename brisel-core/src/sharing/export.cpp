#include "sharing/export.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "database/models/json_reader.h"
#include "database/date_time.h"
#include "database/repositories/transcript_edit.h"
#include "sessions/outcome.h"
#include "sharing/read.h"
#include "text/unicode.h"

namespace brisel_core::sharing::export_ {
namespace {

namespace models = database::models;
namespace repos = database::repositories;
using database::DateTimeUtc;

constexpr std::string_view kDot = " \u00b7 ";

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};

// `time` in the local time zone: "%a %-d %B %Y · %H:%M" when `with_weekday`, else
// "%-d %B %Y %H:%M", with English day and month names whatever the locale.
std::string local_date_text(DateTimeUtc time, bool with_weekday) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Every instant the database can hold lies within the C library's range; UTC stands in should
  // the zone data fail.
  if (!::localtime_r(&when, &local)) ::gmtime_r(&when, &local);
  const std::string_view month = kMonths[static_cast<std::size_t>(local.tm_mon) % 12];
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  if (with_weekday) {
    return fmt::format("{} {} {} {}{}{:02}:{:02}", kDays[static_cast<std::size_t>(local.tm_wday) % 7], local.tm_mday, month, year, kDot,
                       local.tm_hour, local.tm_min);
  }
  return fmt::format("{} {} {} {:02}:{:02}", local.tm_mday, month, year, local.tm_hour, local.tm_min);
}

// The date of the meeting: its recorded start when that is a proper time, else its creation.
DateTimeUtc meeting_date(const models::MeetingModel& meeting) {
  if (meeting.started_at) {
    if (auto started = database::parse_rfc3339(*meeting.started_at)) return *started;
  }
  return meeting.created_at;
}

// Seconds the meeting lasted: from its start and end when both are proper times (even when that
// is zero or negative), else the latest end of a stored line; nothing when neither is known.
std::optional<double> meeting_length(const models::MeetingModel& meeting, const std::vector<models::Transcript>& lines) {
  const auto started = meeting.started_at ? database::parse_rfc3339(*meeting.started_at) : std::nullopt;
  const auto ended = meeting.ended_at ? database::parse_rfc3339(*meeting.ended_at) : std::nullopt;
  if (started && ended) return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(*ended - *started).count());
  std::optional<double> latest;
  for (const auto& line : lines) {
    if (!line.audio_end_time || std::isnan(*line.audio_end_time)) continue;
    if (!latest || *line.audio_end_time > *latest) latest = *line.audio_end_time;
  }
  return latest;
}

std::string meta_text(const models::MeetingModel& meeting, const std::vector<models::Transcript>& lines) {
  std::string meta = local_date_text(meeting_date(meeting), true);
  if (const auto length = meeting_length(meeting, lines); length && *length > 0) {
    // Minutes rounded half away from zero; a meeting under half a minute still shows 1.
    const double minutes = std::max(1.0, std::round(*length / 60.0));
    meta += kDot;
    meta += fmt::format("{:.0f} min", minutes);
  }
  if (meeting.tag) {
    meta += kDot;
    meta += *meeting.tag;
  }
  return meta;
}

std::vector<Item> outcome_items(const std::vector<std::string>& texts) {
  std::vector<Item> items;
  items.reserve(texts.size());
  for (const auto& text : texts) {
    auto split = sessions::outcome::split_timestamp(text);
    items.push_back({split.seconds, std::move(split.text)});
  }
  return items;
}

// Each distinct speaker id once, in order of first appearance: the read binds one parameter per
// id, so a long meeting must not pass one per line.
std::vector<std::string> distinct_speaker_ids(const std::vector<repos::transcript_edit::ResolvedLine>& lines) {
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;
  for (const auto& line : lines) {
    if (line.speaker_id && seen.insert(*line.speaker_id).second) ids.push_back(*line.speaker_id);
  }
  return ids;
}

std::vector<Line> document_lines(const std::vector<repos::transcript_edit::ResolvedLine>& resolved,
                                 const std::unordered_map<std::string, std::string>& names, bool use_names) {
  std::unordered_map<std::string_view, char> letters;
  std::vector<Line> lines;
  lines.reserve(resolved.size());
  for (const auto& r : resolved) {
    Line line{r.audio_start_time, r.text, std::nullopt, r.edited};
    if (r.speaker_id) {
      if (use_names) {
        if (auto found = names.find(*r.speaker_id); found != names.end()) line.speaker = found->second;
      } else {
        // A letter per distinct speaker in order of appearance; the 27th starts again at A.
        auto [it, added] = letters.try_emplace(*r.speaker_id, static_cast<char>('A' + letters.size() % 26));
        line.speaker = std::string("Speaker ") + it->second;
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void mend(std::string& text) {
  if (!text::is_valid_utf8(text)) text = text::replace_invalid_utf8(text);
}

// Every text of the document as valid UTF-8, mended here once: the file name, the path handed to
// the pages and every writer's output (XML above all, which a reader refuses otherwise) then
// agree. A blank title takes the file name's fallback, so the heading is never empty.
void mend_texts(Doc& doc) {
  mend(doc.title);
  if (text::trim_unicode_space(doc.title).empty()) doc.title = std::string(kUntitled);
  mend(doc.meta);
  mend(doc.summary);
  for (auto* items : {&doc.decisions, &doc.actions, &doc.notes}) {
    for (auto& item : *items) mend(item.text);
  }
  for (auto& line : doc.lines) {
    mend(line.text);
    if (line.speaker) mend(*line.speaker);
  }
  if (doc.consent) mend(*doc.consent);
}

}  // namespace

std::expected<Include, std::string> Include::from_json(const nlohmann::json& value) {
  auto reader = database::models::json::RecordReader::open(value, "Include", {"outcome", "transcript", "speakers", "recording"}, 4);
  if (!reader) return std::unexpected(reader.error());
  Include include;
  for (auto [i, field] : {std::pair{0, &include.outcome}, std::pair{1, &include.transcript}, std::pair{2, &include.speakers},
                            std::pair{3, &include.recording}}) {
    if (auto read = reader->boolean(static_cast<std::size_t>(i), *field); !read) return std::unexpected(read.error());
  }
  return include;
}

void from_json(const nlohmann::json& j, Include& value) {
  auto read = Include::from_json(j);
  if (!read) database::models::json::throw_read_error(read.error());
  value = *read;
}

std::string consent_text(const repos::recording_extras::ConsentRecord& consent) {
  std::string time = consent.announced_at;
  if (auto announced = database::parse_rfc3339(consent.announced_at)) time = local_date_text(*announced, false);
  std::string line = "Announced " + time + std::string(kDot) + consent.region + std::string(kDot) + "\u201c" + consent.wording + "\u201d";
  if (auto tally = consent.tally()) {
    line += kDot;
    line += *tally;
  }
  return line;
}

std::expected<Doc, std::string> load_doc(database::Pool& pool, std::string_view meeting_id, const Include& include) {
  auto meeting = read::meeting_metadata(pool, meeting_id);
  if (!meeting) return std::unexpected(meeting.error().display());
  if (!*meeting) return std::unexpected(std::string("Session not found"));

  auto outcome = sessions::outcome::load_outcome(pool, meeting_id);
  if (!outcome) return std::unexpected(outcome.error());

  auto stored = read::all_transcripts(pool, meeting_id);
  if (!stored) return std::unexpected(stored.error().display());
  auto edits = read::edits_for_meeting(pool, meeting_id);
  if (!edits) return std::unexpected(edits.error().display());
  const auto resolved = repos::transcript_edit::apply_edits(*stored, *edits);

  // Read whatever the selection says, so a failing read fails every export alike.
  auto speakers = read::speakers_by_ids(pool, distinct_speaker_ids(resolved));
  if (!speakers) return std::unexpected(speakers.error().display());
  std::unordered_map<std::string, std::string> names;
  for (auto& speaker : *speakers) names.emplace(std::move(speaker.id), std::move(speaker.display_name));

  auto extras = repos::recording_extras::RecordingExtrasRepository::load(pool, meeting_id);
  if (!extras) return std::unexpected(extras.error().display());

  Doc doc;
  doc.title = (*meeting)->title;
  doc.meta = meta_text(**meeting, *stored);
  doc.lines = document_lines(resolved, names, include.speakers);
  if (*outcome) {
    doc.summary = std::move((*outcome)->summary);
    doc.decisions = outcome_items((*outcome)->decisions);
    doc.actions = outcome_items((*outcome)->actions);
  }
  for (auto& note : extras->notes) {
    // A negative time (or none that is a number) means the note was typed without one.
    doc.notes.push_back({note.t >= 0 ? std::optional(note.t) : std::nullopt, std::move(note.text)});
  }
  if (extras->consent) doc.consent = consent_text(*extras->consent);
  mend_texts(doc);
  return doc;
}

}  // namespace brisel_core::sharing::export_
