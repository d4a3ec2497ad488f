#include "home/home.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"
#include "database/repositories/transcripts.h"
#include "text/unicode.h"

namespace brisel_core::home {
namespace {

using database::DbResult;
using database::Row;

// The pattern's leading "%" rules out any index on the text, so every line is read once, and in a
// large library a common word matches a tenth of them. Only the scan itself is left to the
// database: the lines whose own text matches, by their row id, meeting, time and speaker id. The
// meetings, the corrections and the speakers the filters need are each read once beforehand into
// memory, every match is judged and counted there, and only the lines that make the cut are read
// in full. A per-match join would cost the scan several times over; holding every match whole
// would hold the library's text.
constexpr std::string_view kMeetingsSql = "SELECT id, title, created_at, started_at, tag FROM meetings";
constexpr std::string_view kEditsSql =
    "SELECT meeting_id, line_id, speaker_id, text IS NOT NULL AS has_text, COALESCE(text LIKE ?1 ESCAPE '\\', 0) AS matches "
    "FROM transcript_edits";
constexpr std::string_view kScanSql =
    "SELECT rowid AS row, id, meeting_id, audio_start_time AS t, speaker_id FROM transcripts "
    "WHERE rowid BETWEEN ?2 AND ?3 AND transcript LIKE ?1 ESCAPE '\\'";
constexpr std::string_view kRowSpanSql = "SELECT COALESCE(MIN(rowid), 0) AS low, COALESCE(MAX(rowid), -1) AS high FROM transcripts";
// The scan runs in this many slices of the lines at once, each on a connection of its own: the
// text comparison is all CPU, and a large library's scan is the whole wait for its answer.
constexpr std::int64_t kScanSlices = 4;
constexpr std::string_view kEditedLineSql =
    "SELECT rowid AS row, id, meeting_id, audio_start_time AS t, speaker_id, transcript LIKE ?3 ESCAPE '\\' AS own "
    "FROM transcripts WHERE id = ?1 AND meeting_id = ?2";
constexpr std::string_view kLineSql =
    "SELECT t.id AS id, COALESCE(e.text, t.transcript) AS text FROM transcripts t "
    "LEFT JOIN transcript_edits e ON e.line_id = t.id AND e.meeting_id = t.meeting_id WHERE t.rowid = ?1";
constexpr std::string_view kSpeakerIdsSql = "SELECT id FROM speakers WHERE display_name = ?1 COLLATE NOCASE";
constexpr std::string_view kSpeakerNameSql = "SELECT display_name FROM speakers WHERE id = ?1";

struct MeetingFacts {
  std::string title;
  // Read for every meeting, but a creation time that does not read fails the search only when a
  // match needs it, as a row of the joined search did.
  DbResult<database::DateTimeUtc> created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> tag;
  // The start the order and the bounds go by, read once when a match first needs it.
  std::optional<database::DateTimeUtc> instant;
};

struct EditFacts {
  std::optional<std::string> speaker_id;
  bool has_text = false;
  bool matches = false;
};

template <typename Each>
DbResult<void> each_row(database::Connection& conn, std::string_view sql, std::initializer_list<database::Value> values, Each&& each) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_all(values); !b) return std::unexpected(b.error());
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto done = each(stmt->row()); !done) return std::unexpected(done.error());
  }
}

// A line the scan offers, before it is judged: `own` says whether its own text matches.
struct Offered {
  std::int64_t row = 0;
  std::string line_id;
  std::string meeting_id;
  std::optional<double> t;
  std::optional<std::string> speaker_id;
  bool own = true;
};

DbResult<Offered> offered_of(const Row& row, bool own) {
  Offered o;
  o.own = own;
  auto at = row.integer("row");
  if (!at) return std::unexpected(at.error());
  o.row = *at;
  for (auto [field, column] : {std::pair{&o.line_id, "id"}, std::pair{&o.meeting_id, "meeting_id"}}) {
    auto value = row.text(column);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto t = row.optional_real("t");
  if (!t) return std::unexpected(t.error());
  o.t = *t;
  auto speaker = row.optional_text("speaker_id");
  if (!speaker) return std::unexpected(speaker.error());
  o.speaker_id = std::move(*speaker);
  return o;
}

// The lines whose own text matches, read in slices at once, each slice's lines in its order and
// the slices in theirs.
DbResult<std::vector<Offered>> scan_lines(database::Pool& pool, database::Connection& conn, const std::string& pattern,
                                          std::int64_t slice_from) {
  auto span = conn.fetch_one<std::pair<std::int64_t, std::int64_t>>(kRowSpanSql, {}, [](const Row& row) -> DbResult<std::pair<std::int64_t, std::int64_t>> {
    auto low = row.integer("low");
    if (!low) return std::unexpected(low.error());
    auto high = row.integer("high");
    if (!high) return std::unexpected(high.error());
    return std::pair(*low, *high);
  });
  if (!span) return std::unexpected(span.error());
  const auto [low, high] = *span;
  const std::int64_t count = high < low ? 0 : kScanSlices > 1 && high - low >= slice_from ? kScanSlices : 1;
  const std::int64_t width = count == 0 ? 0 : (high - low) / count + 1;
  std::vector<DbResult<std::vector<Offered>>> slices(static_cast<std::size_t>(count));
  auto scan = [&](std::size_t k, database::Connection& on) {
    const std::int64_t from = low + static_cast<std::int64_t>(k) * width, to = from + width - 1;
    std::vector<Offered> found;
    auto read = each_row(on, kScanSql, {pattern, from, to}, [&](const Row& row) -> DbResult<void> {
      auto o = offered_of(row, true);
      if (!o) return std::unexpected(o.error());
      found.push_back(std::move(*o));
      return {};
    });
    slices[k] = read ? DbResult<std::vector<Offered>>(std::move(found)) : std::unexpected(read.error());
  };
  std::vector<std::thread> helpers;
  for (std::size_t k = 1; k < slices.size(); ++k) {
    helpers.emplace_back([&, k] {
      auto own = pool.acquire();
      if (!own) {
        slices[k] = std::unexpected(own.error());
        return;
      }
      scan(k, **own);
    });
  }
  if (!slices.empty()) scan(0, conn);
  for (auto& helper : helpers) helper.join();
  std::vector<Offered> all;
  for (auto& slice : slices) {
    if (!slice) return std::unexpected(slice.error());
    for (auto& o : *slice) all.push_back(std::move(o));
  }
  return all;
}

// A match as the cut judges it: newest meeting first, then by time with an untimed line first,
// then in the order the database holds the lines.
struct Match {
  database::DateTimeUtc instant{};
  std::optional<double> t;
  std::int64_t row = 0;
  const MeetingFacts* meeting = nullptr;
  const std::string* meeting_id = nullptr;  // the key of `meeting` in its map
  std::optional<std::string> speaker_id;
  const EditFacts* edit = nullptr;
};

bool before(const Match& a, const Match& b) {
  if (a.instant != b.instant) return a.instant > b.instant;
  const auto by_time = [](const std::optional<double>& t) { return std::pair(t.has_value(), t.value_or(0.0)); };
  if (by_time(a.t) != by_time(b.t)) return by_time(a.t) < by_time(b.t);
  return a.row < b.row;
}

std::string edit_key(std::string_view meeting_id, std::string_view line_id) {
  std::string key(meeting_id);
  key.push_back('\x1f');
  key.append(line_id);
  return key;
}


std::optional<database::DateTimeUtc> bound(const std::optional<std::string>& text) {
  return text ? database::parse_rfc3339(*text) : std::nullopt;
}

DbResult<std::unordered_map<std::string, MeetingFacts>> read_meetings(database::Connection& conn, const std::optional<std::string>& tag) {
  std::unordered_map<std::string, MeetingFacts> meetings;
  auto read = each_row(conn, kMeetingsSql, {}, [&](const Row& row) -> DbResult<void> {
    auto tagged = row.optional_text("tag");
    if (!tagged) return std::unexpected(tagged.error());
    if (tag && !(*tagged && text::equals_ignoring_ascii_case(**tagged, *tag))) return {};
    auto id = row.text("id");
    if (!id) return std::unexpected(id.error());
    auto title = row.text("title");
    if (!title) return std::unexpected(title.error());
    auto started = row.optional_text("started_at");
    if (!started) return std::unexpected(started.error());
    meetings.emplace(std::move(*id), MeetingFacts{std::move(*title), row.time("created_at"), std::move(*started), std::move(*tagged), std::nullopt});
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return meetings;
}

DbResult<std::unordered_map<std::string, EditFacts>> read_edits(database::Connection& conn, const std::string& pattern) {
  std::unordered_map<std::string, EditFacts> edits;
  auto read = each_row(conn, kEditsSql, {pattern}, [&](const Row& row) -> DbResult<void> {
    auto meeting = row.text("meeting_id");
    if (!meeting) return std::unexpected(meeting.error());
    auto line = row.text("line_id");
    if (!line) return std::unexpected(line.error());
    auto speaker = row.optional_text("speaker_id");
    if (!speaker) return std::unexpected(speaker.error());
    auto has_text = row.integer("has_text");
    if (!has_text) return std::unexpected(has_text.error());
    auto matches = row.integer("matches");
    if (!matches) return std::unexpected(matches.error());
    edits.emplace(edit_key(*meeting, *line), EditFacts{std::move(*speaker), *has_text != 0, *matches != 0});
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return edits;
}

// The ids of the speakers the filter names (display names compare without ASCII case).
DbResult<std::unordered_set<std::string>> speakers_named(database::Connection& conn, const std::string& name) {
  std::unordered_set<std::string> ids;
  auto read = each_row(conn, kSpeakerIdsSql, {name}, [&](const Row& row) -> DbResult<void> {
    auto id = row.text("id");
    if (!id) return std::unexpected(id.error());
    ids.insert(std::move(*id));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return ids;
}

// Keeps the kMaxMoments first matches of all it is offered, and counts them all.
class Cut {
 public:
  void offer(Match match) {
    ++total_;
    meetings_.insert(match.meeting);
    if (kept_.size() < kMaxMoments) {
      kept_.push_back(std::move(match));
      std::push_heap(kept_.begin(), kept_.end(), before);
    } else if (before(match, kept_.front())) {
      std::pop_heap(kept_.begin(), kept_.end(), before);
      kept_.back() = std::move(match);
      std::push_heap(kept_.begin(), kept_.end(), before);
    }
  }
  // The kept matches in order; the cut is used up.
  std::vector<Match> take() {
    std::sort_heap(kept_.begin(), kept_.end(), before);
    return std::move(kept_);
  }
  std::size_t total() const { return total_; }
  std::size_t meetings() const { return meetings_.size(); }

 private:
  // A heap whose top is the last of the kept matches.
  std::vector<Match> kept_;
  std::size_t total_ = 0;
  std::unordered_set<const MeetingFacts*> meetings_;
};

// The moments of the kept matches: each line's id and corrected text and its speaker's name.
DbResult<std::vector<Moment>> moments_of(database::Connection& conn, std::vector<Match> kept) {
  std::unordered_map<std::string, std::optional<std::string>> names;
  std::vector<Moment> moments;
  moments.reserve(kept.size());
  for (auto& match : kept) {
    Moment moment{*match.meeting_id, match.meeting->title, match.instant, {}, match.t, {}, std::nullopt, match.meeting->tag};
    auto read = each_row(conn, kLineSql, {match.row}, [&](const Row& row) -> DbResult<void> {
      auto id = row.text("id");
      if (!id) return std::unexpected(id.error());
      auto text = row.text("text");
      if (!text) return std::unexpected(text.error());
      moment.line_id = std::move(*id);
      moment.text = std::move(*text);
      return {};
    });
    if (!read) return std::unexpected(read.error());
    if (match.speaker_id) {
      auto named = names.find(*match.speaker_id);
      if (named == names.end()) {
        auto name = conn.fetch_optional<std::optional<std::string>>(kSpeakerNameSql, {*match.speaker_id},
                                                                    [](const Row& row) { return row.optional_text("display_name"); });
        if (!name) return std::unexpected(name.error());
        named = names.emplace(*match.speaker_id, *name ? **name : std::nullopt).first;
      }
      moment.speaker = named->second;
    }
    moments.push_back(std::move(moment));
  }
  return moments;
}

DbResult<MomentsAnswer> find_moments(database::Pool& pool, database::Connection& conn, const std::string& pattern, std::int64_t slice_from,
                                     const std::optional<std::string>& speaker,
                                     const std::optional<std::string>& tag, std::optional<database::DateTimeUtc> lower,
                                     std::optional<database::DateTimeUtc> upper) {
  auto meetings = read_meetings(conn, tag);
  if (!meetings) return std::unexpected(meetings.error());
  auto edits = read_edits(conn, pattern);
  if (!edits) return std::unexpected(edits.error());
  std::optional<std::unordered_set<std::string>> speaker_ids;
  if (speaker) {
    auto named = speakers_named(conn, *speaker);
    if (!named) return std::unexpected(named.error());
    speaker_ids = std::move(*named);
  }

  Cut cut;
  // One line the database offers; a correction's text, when it has one, decides in place of its own.
  auto judge = [&](Offered&& line) -> DbResult<void> {
    auto meeting = meetings->find(line.meeting_id);
    if (meeting == meetings->end()) return {};
    const EditFacts* edit = nullptr;
    if (!edits->empty()) {
      auto found = edits->find(edit_key(line.meeting_id, line.line_id));
      if (found != edits->end()) edit = &found->second;
    }
    if (edit && edit->has_text ? !edit->matches : !line.own) return {};
    if (edit && edit->speaker_id) line.speaker_id = edit->speaker_id;
    if (speaker_ids && !(line.speaker_id && speaker_ids->contains(*line.speaker_id))) return {};
    MeetingFacts& facts = meeting->second;
    if (!facts.instant) {
      if (!facts.created_at) return std::unexpected(facts.created_at.error());
      const auto started = facts.started_at ? database::parse_rfc3339(*facts.started_at) : std::nullopt;
      facts.instant = started.value_or(*facts.created_at);
    }
    const auto instant = *facts.instant;
    if ((lower && instant < *lower) || (upper && instant >= *upper)) return {};
    cut.offer(Match{instant, line.t, line.row, &facts, &meeting->first, std::move(line.speaker_id), edit});
    return {};
  };

  auto scanned = scan_lines(pool, conn, pattern, slice_from);
  if (!scanned) return std::unexpected(scanned.error());
  for (auto& line : *scanned) {
    if (auto judged = judge(std::move(line)); !judged) return std::unexpected(judged.error());
  }
  // The lines whose own text does not match but whose correction's does.
  for (const auto& [key, edit] : *edits) {
    if (!edit.has_text || !edit.matches) continue;
    const auto split = key.find('\x1f');
    const std::string meeting_id = key.substr(0, split), line_id = key.substr(split + 1);
    auto line = each_row(conn, kEditedLineSql, {line_id, meeting_id, pattern}, [&](const Row& row) -> DbResult<void> {
      auto own = row.integer("own");
      if (!own) return std::unexpected(own.error());
      // A line whose own text matches was judged by the scan.
      if (*own != 0) return {};
      auto offered = offered_of(row, false);
      if (!offered) return std::unexpected(offered.error());
      return judge(std::move(*offered));
    });
    if (!line) return std::unexpected(line.error());
  }

  const std::size_t total = cut.total(), in_meetings = cut.meetings();
  auto moments = moments_of(conn, cut.take());
  if (!moments) return std::unexpected(moments.error());
  return MomentsAnswer{std::move(*moments), total, in_meetings};
}

}  // namespace

DbResult<MomentRow> MomentRow::from_row(const Row& row) {
  MomentRow r;
  database::models::RowFields f(row);
  f.read(r.meeting_id, &Row::text, "meeting_id")
      .read(r.title, &Row::text, "title")
      .read(r.created_at, &Row::time, "created_at")
      .read(r.started_at, &Row::optional_text, "started_at")
      .read(r.tag, &Row::optional_text, "tag")
      .read(r.line_id, &Row::text, "line_id")
      .read(r.t, &Row::optional_real, "t")
      .read(r.text, &Row::text, "text")
      .read(r.speaker, &Row::optional_text, "speaker");
  return f.finish(std::move(r));
}

database::DateTimeUtc MomentRow::instant() const {
  const auto started = started_at ? database::parse_rfc3339(*started_at) : std::nullopt;
  return started.value_or(created_at);
}

void Moment::write_json(std::string& out) const {
  database::models::json::ObjectWriter(out)
      .text("meetingId", meeting_id)
      .text("title", title)
      .text("startedAt", database::to_db_text(started_at))
      .text("lineId", line_id)
      .real("t", t)
      .text("text", text)
      .text("speaker", speaker)
      .text("tag", tag)
      .close();
}

std::string Moment::to_json() const { return database::models::json::to_json(*this); }

std::expected<MomentsAnswer, std::string> search_moments_counted(database::Pool& pool, std::string_view query,
                                                                const std::optional<std::string>& speaker,
                                                                const std::optional<std::string>& tag,
                                                                const std::optional<std::string>& from,
                                                                const std::optional<std::string>& to, std::int64_t slice_from) {
  const std::string_view trimmed = text::trim_unicode_space(query);
  if (trimmed.empty()) return MomentsAnswer{};
  const std::string pattern = "%" + database::repositories::transcripts::TranscriptsRepository::escape_like(trimmed) + "%";
  auto conn = pool.acquire();
  if (!conn) return std::unexpected("Search failed: " + conn.error().display());
  auto found = find_moments(pool, **conn, pattern, slice_from, speaker, tag, bound(from), bound(to));
  if (!found) return std::unexpected("Search failed: " + found.error().display());
  return std::move(*found);
}

std::expected<std::vector<Moment>, std::string> search_moments(database::Pool& pool, std::string_view query,
                                                               const std::optional<std::string>& speaker,
                                                               const std::optional<std::string>& tag,
                                                               const std::optional<std::string>& from,
                                                               const std::optional<std::string>& to) {
  auto answer = search_moments_counted(pool, query, speaker, tag, from, to);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->moments);
}

}  // namespace brisel_core::home
