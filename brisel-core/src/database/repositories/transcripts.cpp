#include "database/repositories/transcripts.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>

#include <algorithm>

#include "log/log.h"
#include "text/unicode.h"
#include "text/uuid.h"

namespace brisel_core::database::repositories::transcripts {
namespace {

constexpr std::size_t kContextBytes = 100;
constexpr std::size_t kNoMatchChars = 200;

// Lower-cases with the root locale, so the result does not depend on the user's language
// settings; `edits` records how byte positions of the result map back to `text`.
std::string lower(std::string_view text, icu::Edits* edits) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, edits, status);
  // ICU fails only on allocation or on texts longer than 2 GiB; searching the text as given is the
  // best that is left.
  if (U_FAILURE(status)) {
    if (edits) edits->reset();
    return std::string(text);
  }
  return out;
}

bool continuation(std::string_view text, std::size_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

constexpr std::string_view kTarget = "app_lib::database::repositories::transcript";

// A meeting's times as stored: never after the row's own creation. A calendar clock set back
// while it was recorded would leave them there; both move back together, so its length stays.
std::pair<std::optional<std::string>, std::optional<std::string>> times_before(DateTimeUtc now, const std::optional<std::string>& started_at,
                                                                               const std::optional<std::string>& ended_at) {
  const auto start = started_at ? parse_rfc3339(*started_at) : std::nullopt;
  const auto end = ended_at ? parse_rfc3339(*ended_at) : std::nullopt;
  const auto latest = end ? end : start;
  if (!latest || *latest <= now || (start && end && *end < *start)) return {started_at, ended_at};
  const auto back = *latest - now;
  log::warn(kTarget, "The meeting's times lie {} ms after now; they are moved back by that much",
            std::chrono::duration_cast<std::chrono::milliseconds>(back).count());
  return {start ? std::optional<std::string>(to_db_text(*start - back)) : started_at, end ? std::optional<std::string>(to_db_text(*end - back)) : ended_at};
}

}  // namespace

DbResult<std::string> TranscriptsRepository::save_transcript(Pool& pool, std::string_view title, const std::optional<std::string>& folder_path,
                                                             const std::optional<std::string>& platform,
                                                             const std::optional<std::string>& started_at,
                                                             const std::optional<std::string>& ended_at,
                                                             const std::vector<NewTranscriptLine>& lines,
                                                             const std::optional<std::string>& recording_id) {
  const std::string meeting_id = "meeting-" + text::new_uuid_v4();
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto done = (*conn)->transaction([&](Connection& c) -> DbResult<void> {
    const auto now = now_utc();
    const auto [started, ended] = times_before(now, started_at, ended_at);
    auto created = c.execute(
        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, platform, started_at, ended_at, recording_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {meeting_id, title, now, now, folder_path, platform, started, ended, recording_id});
    if (!created) {
      log::error(kTarget, "Failed to create meeting '{}': {}", title, created.error().display());
      return std::unexpected(created.error());
    }
    log::info(kTarget, "Successfully created meeting with id: {}", meeting_id);
    for (const auto& line : lines) {
      const Value confidence = line.confidence ? Value(static_cast<double>(*line.confidence)) : Value(Null{});
      const Value start = line.uncertain_start ? Value(static_cast<long long>(*line.uncertain_start)) : Value(Null{});
      const Value end = line.uncertain_end ? Value(static_cast<long long>(*line.uncertain_end)) : Value(Null{});
      auto saved = c.execute(
          "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, confidence, "
          "uncertain_word, uncertain_start, uncertain_end) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {"transcript-" + text::new_uuid_v4(), meeting_id, line.text, line.timestamp, line.audio_start_time, line.audio_end_time,
           line.duration, confidence, line.uncertain_word, start, end});
      if (!saved) {
        log::error(kTarget, "Failed to save transcript segment for meeting {}: {}", meeting_id, saved.error().display());
        return std::unexpected(saved.error());
      }
    }
    log::info(kTarget, "Successfully saved {} transcript segments for meeting {}", lines.size(), meeting_id);
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return meeting_id;
}

std::string TranscriptsRepository::escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

DbResult<TranscriptsRepository::SearchPage> TranscriptsRepository::search_transcripts(Pool& pool, std::string_view query, std::int64_t limit,
                                                                                      std::int64_t offset) {
  if (brisel_core::text::trim_unicode_space(query).empty()) return SearchPage{};
  const std::string pattern = "%" + escape_like(lower(query, nullptr)) + "%";
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // A common word matches a tenth of a large library: the page is read first and stops once it is
  // full, so that no answer holds more than its page; the count, the one scan of every line, comes
  // after it, and only when the page leaves matches beyond it.
  constexpr std::string_view kFrom =
      " FROM meetings m JOIN transcripts t ON m.id = t.meeting_id WHERE LOWER(t.transcript) LIKE ?1 ESCAPE '\\'";
  auto hits = (*conn)->fetch_all<SearchHit>(
      "SELECT m.id AS meeting_id, m.title AS title, t.transcript AS line, t.timestamp AS timestamp" + std::string(kFrom) + " LIMIT ?2 OFFSET ?3",
      {pattern, limit, offset}, [](const Row& r) -> DbResult<SearchHit> {
        SearchHit hit;
        for (auto [field, column] : {std::pair{&hit.meeting_id, "meeting_id"}, std::pair{&hit.title, "title"}, std::pair{&hit.line, "line"},
                                     std::pair{&hit.timestamp, "timestamp"}}) {
          auto value = r.text(column);
          if (!value) return std::unexpected(value.error());
          *field = std::move(*value);
        }
        return hit;
      });
  if (!hits) return std::unexpected(hits.error());
  // A first page that is not full holds every match (a negative limit reads them all): no count.
  const auto found = static_cast<std::int64_t>(hits->size());
  if (offset <= 0 && (limit < 0 || found < limit)) return SearchPage{std::move(*hits), found};
  auto total = (*conn)->fetch_one<std::int64_t>("SELECT COUNT(*) AS n" + std::string(kFrom), {pattern},
                                                [](const Row& r) { return r.integer("n"); });
  if (!total) return std::unexpected(total.error());
  return SearchPage{std::move(*hits), *total};
}

DbResult<std::vector<std::string>> TranscriptsRepository::update_transcript_texts(
    Pool& pool, const std::vector<std::pair<std::string, std::string>>& updates) {
  std::vector<std::string> meetings;
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto done = (*conn)->transaction([&](Connection& c) -> DbResult<void> {
    for (const auto& [line_id, text] : updates) {
      auto meeting = c.fetch_optional<std::string>("UPDATE transcripts SET transcript = ? WHERE id = ? RETURNING meeting_id", {text, line_id},
                                                   [](const Row& r) { return r.text("meeting_id"); });
      if (!meeting) {
        log::error(kTarget, "Failed to update transcript segment {}: {}", line_id, meeting.error().display());
        return std::unexpected(meeting.error());
      }
      if (!*meeting) {
        log::error(kTarget, "No transcript segment found with id {}", line_id);
        return std::unexpected(DbError::protocol("No transcript segment found with id " + line_id));
      }
      if (std::find(meetings.begin(), meetings.end(), **meeting) == meetings.end()) meetings.push_back(std::move(**meeting));
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  log::info(kTarget, "Successfully updated {} transcript segments", updates.size());
  return meetings;
}

std::string TranscriptsRepository::get_match_context(std::string_view text, std::string_view query) {
  icu::Edits edits;
  const std::string lowered = lower(text, &edits);
  const std::size_t found = lowered.find(lower(query, nullptr));
  if (found == std::string::npos) {
    return std::string(brisel_core::text::first_chars(text, kNoMatchChars));
  }

  // Lower-casing may change byte lengths (İ becomes two characters), so the match is mapped back
  // to the text it is cut from.
  std::size_t p = found;
  if (edits.hasChanges()) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t mapped = edits.getFineIterator().sourceIndexFromDestinationIndex(static_cast<int32_t>(found), status);
    if (U_SUCCESS(status)) p = std::min(static_cast<std::size_t>(mapped), text.size());
  }
  const std::size_t q = query.size();
  std::size_t from = p > kContextBytes ? p - kContextBytes : 0;
  std::size_t to = std::min(p + q + kContextBytes, text.size());
  // Byte limits may fall inside a character; widening to its edges keeps every character whole.
  for (int k = 0; k < 3 && from > 0 && continuation(text, from); ++k) --from;
  for (int k = 0; k < 3 && continuation(text, to); ++k) ++to;

  std::string out;
  out.reserve(to - from + 6);
  if (from > 0) out += "...";
  out.append(text.substr(from, to - from));
  if (to < text.size()) out += "...";
  return out;
}

}  // namespace brisel_core::database::repositories::transcripts
