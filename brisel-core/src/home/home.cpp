#include "home/home.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "database/models/json_writer.h"
#include "database/models/row_fields.h"
#include "database/repositories/transcripts.h"
#include "home/meetings_seen.h"
#include "log/log.h"
#include "sync/cancel_token.h"
#include "text/unicode.h"

namespace brisel_core::home {
namespace {

using database::DbResult;
using database::Row;

// The pattern's leading "%" rules out any ordinary index on the text. A query of three characters
// or more is looked up in the lines' index of three-character pieces (transcripts_text): it offers
// the lines that hold every piece of the query in a row, whatever their case, and each is checked
// against its own text with the same LIKE a scan of every line would use, so what matches is what
// a scan finds. A shorter query reads every line once. Either way only that read is left to the
// database: the lines whose own text matches, by their row id, meeting, time and speaker id. The
// corrections and the speakers the filters need are each read once beforehand into memory, and
// the meetings are the application's kept view of them (MeetingsSeen: read again only once the
// library's meetings changed, so a search, key after key, reads no meeting); every match is judged
// there, and only the lines that make the cut are read in full. A per-match join would cost the
// scan several times over; holding every match whole would hold the library's text.
//
// The first lines and the counts are two reads. The first lines are read from the newest lines
// back, in spans that grow, and the read stops once the cut is full and every meeting that could
// still place a line in it has been read whole: a common word answers from the last few meetings.
// The counts must see every match; in a large library they are read in slices at once.
constexpr std::string_view kEditsSql =
    "SELECT meeting_id, line_id, speaker_id, text IS NOT NULL AS has_text, COALESCE(text LIKE ?1 ESCAPE '\\', 0) AS matches "
    "FROM transcript_edits";
constexpr std::string_view kScanSql =
    "SELECT rowid AS row, id, meeting_id, audio_start_time AS t, speaker_id FROM transcripts "
    "WHERE rowid BETWEEN ?2 AND ?3 AND transcript LIKE ?1 ESCAPE '\\'";
// The same lines by the index: ?4 is the query as one phrase of the index's pieces.
constexpr std::string_view kIndexedSql =
    "SELECT t.rowid AS row, t.id AS id, t.meeting_id AS meeting_id, t.audio_start_time AS t, t.speaker_id AS speaker_id "
    "FROM transcripts_text x JOIN transcripts t ON t.rowid = x.rowid "
    "WHERE transcripts_text MATCH ?4 AND x.rowid BETWEEN ?2 AND ?3 AND t.transcript LIKE ?1 ESCAPE '\\'";
// Each end on its own: a statement that asks for both reads every line to find them.
constexpr std::string_view kRowSpanSql =
    "SELECT COALESCE((SELECT MIN(rowid) FROM transcripts), 0) AS low, COALESCE((SELECT MAX(rowid) FROM transcripts), -1) AS high";
// Whether a meeting has lines below a row id: by the index on the meeting, never a scan.
constexpr std::string_view kLinesBelowSql = "SELECT EXISTS (SELECT 1 FROM transcripts WHERE meeting_id = ?1 AND rowid < ?2) AS below";
// A scan of many lines runs in this many slices of them at once, each on a connection of its own:
// the text comparison is all CPU, and a large library's scan is the whole wait for its answer
// (the counts' always, the first lines' when a rare word sends them back through the library).
constexpr std::int64_t kScanSlices = 4;

// How many times its first span a span of the first lines grows to.
constexpr std::int64_t kSpanGrowth = 64;
// The lines whose correction's text matches and whose own does not.
constexpr std::string_view kCorrectedOnlySql =
    "SELECT t.rowid AS row, t.id AS id, t.meeting_id AS meeting_id, t.audio_start_time AS t, t.speaker_id AS speaker_id "
    "FROM transcript_edits e JOIN transcripts t ON t.id = e.line_id AND t.meeting_id = e.meeting_id "
    "WHERE e.text LIKE ?1 ESCAPE '\\' AND NOT (t.transcript LIKE ?1 ESCAPE '\\')";
constexpr std::string_view kEditedLineSql =
    "SELECT rowid AS row, id, meeting_id, audio_start_time AS t, speaker_id, transcript LIKE ?3 ESCAPE '\\' AS own "
    "FROM transcripts WHERE id = ?1 AND meeting_id = ?2";
constexpr std::string_view kLineSql =
    "SELECT t.id AS id, COALESCE(e.text, t.transcript) AS text FROM transcripts t "
    "LEFT JOIN transcript_edits e ON e.line_id = t.id AND e.meeting_id = t.meeting_id WHERE t.rowid = ?1";
constexpr std::string_view kSpeakerIdsSql = "SELECT id FROM speakers WHERE display_name = ?1 COLLATE NOCASE";
constexpr std::string_view kSpeakerNameSql = "SELECT display_name FROM speakers WHERE id = ?1";
constexpr std::string_view kStoppedText = "Search stopped: a newer search took its place";

struct EditFacts {
  std::optional<std::string> speaker_id;
  bool has_text = false;
  bool matches = false;
};

// The corrections of one meeting's lines, by line id.
using Edits = TextMap<EditFacts>;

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

// While it lives, a statement of `conn` ends with SQLITE_INTERRUPT soon after `stop` is cancelled:
// the scan of a rare word steps through the whole library inside one step.
class StopWhenCancelled {
 public:
  StopWhenCancelled(database::Connection& conn, const sync::CancelToken* stop) : db_(stop ? conn.handle() : nullptr) {
    if (db_) sqlite3_progress_handler(db_, 4'096, &StopWhenCancelled::cancelled, const_cast<sync::CancelToken*>(stop));
  }
  ~StopWhenCancelled() {
    if (db_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  StopWhenCancelled(const StopWhenCancelled&) = delete;
  StopWhenCancelled& operator=(const StopWhenCancelled&) = delete;

 private:
  static int cancelled(void* token) { return static_cast<const sync::CancelToken*>(token)->is_cancelled() ? 1 : 0; }
  sqlite3* db_;
};

bool cancelled(const sync::CancelToken* stop) { return stop && stop->is_cancelled(); }

// A line a scan offers, before it is judged; its texts are the statement's, valid until it steps
// on. `own` says whether the line's own text matches.
struct Offered {
  std::int64_t row = 0;
  std::string_view line_id;
  std::string_view meeting_id;
  std::optional<double> t;
  std::optional<std::string_view> speaker_id;
  bool own = true;
};

DbResult<Offered> offered_of(const Row& row, bool own) {
  Offered o;
  o.own = own;
  auto at = row.integer("row");
  if (!at) return std::unexpected(at.error());
  o.row = *at;
  for (auto [field, column] : {std::pair{&o.line_id, "id"}, std::pair{&o.meeting_id, "meeting_id"}}) {
    auto value = row.optional_text_view(column);
    if (!value) return std::unexpected(value.error());
    *field = value->value_or(std::string_view());
  }
  auto t = row.optional_real("t");
  if (!t) return std::unexpected(t.error());
  o.t = *t;
  auto speaker = row.optional_text_view("speaker_id");
  if (!speaker) return std::unexpected(speaker.error());
  o.speaker_id = *speaker;
  return o;
}

// The rows of the lines, as [low, high] of their row ids; empty when high < low.
struct RowSpan {
  std::int64_t low = 0;
  std::int64_t high = -1;
};

DbResult<RowSpan> row_span(database::Connection& conn) {
  return conn.fetch_one<RowSpan>(kRowSpanSql, {}, [](const Row& row) -> DbResult<RowSpan> {
    auto low = row.integer("low");
    if (!low) return std::unexpected(low.error());
    auto high = row.integer("high");
    if (!high) return std::unexpected(high.error());
    return RowSpan{*low, *high};
  });
}

// What a search looks for: the LIKE pattern every match is checked with, and the phrase the index
// is asked for, when the index can answer the query.
struct Needle {
  std::string pattern;
  std::optional<std::string> phrase;
};

// Every line of rows [from, to] whose own text matches, handed to `each`.
template <typename Each>
DbResult<void> scan_span(database::Connection& conn, const Needle& needle, std::int64_t from, std::int64_t to, Each&& each) {
  const auto offer = [&](const Row& row) -> DbResult<void> {
    auto o = offered_of(row, true);
    if (!o) return std::unexpected(o.error());
    return each(*o);
  };
  if (needle.phrase) return each_row(conn, kIndexedSql, {needle.pattern, from, to, *needle.phrase}, offer);
  return each_row(conn, kScanSql, {needle.pattern, from, to}, offer);
}

// Runs `part(k, connection)` for each k below `parts` at once: part 0 on `conn` (whose statements
// the caller stops when `stop` is cancelled), each other on a connection of its own from `pool`.
// The first failure, in the parts' order, else success.
DbResult<void> at_once(database::Pool& pool, database::Connection& conn, std::size_t parts, const sync::CancelToken* stop,
                       const std::function<DbResult<void>(std::size_t, database::Connection&)>& part) {
  std::vector<DbResult<void>> done(parts);
  std::vector<std::thread> helpers;
  for (std::size_t k = 1; k < parts; ++k) {
    helpers.emplace_back([&, k] {
      auto own = pool.acquire();
      if (!own) {
        done[k] = std::unexpected(own.error());
        return;
      }
      const StopWhenCancelled stopping(**own, stop);
      done[k] = part(k, **own);
    });
  }
  if (parts > 0) done[0] = part(0, conn);
  for (auto& helper : helpers) helper.join();
  for (auto& d : done) {
    if (!d) return d;
  }
  return {};
}

// A line that matches, as the judge finds it: its meeting, its start there and its speaker (the
// corrected one when it was corrected), a view of the offered line's or of the correction's text.
struct Verdict {
  const std::string* meeting_id = nullptr;  // the key of `meeting` in its map
  const MeetingFacts* meeting = nullptr;
  database::DateTimeUtc instant{};
  std::optional<std::string_view> speaker_id;
};

// A match as the cut keeps it: newest meeting first, then by time with an untimed line first,
// then in the order the database holds the lines.
struct Match {
  database::DateTimeUtc instant{};
  std::optional<double> t;
  std::int64_t row = 0;
  const MeetingFacts* meeting = nullptr;
  const std::string* meeting_id = nullptr;
  std::optional<std::string> speaker_id;
};

// Whether a line at (instant, t, row) goes before `b`.
bool goes_before(database::DateTimeUtc instant, const std::optional<double>& t, std::int64_t row, const Match& b) {
  if (instant != b.instant) return instant > b.instant;
  const auto by_time = [](const std::optional<double>& t) { return std::pair(t.has_value(), t.value_or(0.0)); };
  if (by_time(t) != by_time(b.t)) return by_time(t) < by_time(b.t);
  return row < b.row;
}
bool before(const Match& a, const Match& b) { return goes_before(a.instant, a.t, a.row, b); }

std::optional<database::DateTimeUtc> bound(const std::optional<std::string>& text) {
  return text ? database::parse_rfc3339(*text) : std::nullopt;
}

// Whether a meeting's tag is the one the filter names (without ASCII case); any, without a filter.
bool tagged(const MeetingFacts& facts, const std::optional<std::string>& tag) {
  return !tag || (facts.tag && text::equals_ignoring_ascii_case(*facts.tag, *tag));
}

using EditsByMeeting = std::unordered_map<const MeetingsView::Entry*, Edits>;

// Each correction by its meeting (corrections of meetings the filters leave out are dropped).
DbResult<EditsByMeeting> read_edits(database::Connection& conn, const std::string& pattern, const MeetingsView& meetings,
                                    const std::optional<std::string>& tag) {
  EditsByMeeting edits;
  auto read = each_row(conn, kEditsSql, {pattern}, [&](const Row& row) -> DbResult<void> {
    auto meeting = row.optional_text_view("meeting_id");
    if (!meeting) return std::unexpected(meeting.error());
    const auto* found = meetings.find(meeting->value_or(std::string_view()));
    if (!found || !tagged(found->second, tag)) return {};
    auto line = row.text("line_id");
    if (!line) return std::unexpected(line.error());
    auto speaker = row.optional_text("speaker_id");
    if (!speaker) return std::unexpected(speaker.error());
    auto has_text = row.integer("has_text");
    if (!has_text) return std::unexpected(has_text.error());
    auto matches = row.integer("matches");
    if (!matches) return std::unexpected(matches.error());
    edits[found].emplace(std::move(*line), EditFacts{std::move(*speaker), *has_text != 0, *matches != 0});
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return edits;
}

// The ids of the speakers the filter names (display names compare without ASCII case).
DbResult<std::unordered_set<std::string, TextHash, std::equal_to<>>> speakers_named(database::Connection& conn, const std::string& name) {
  std::unordered_set<std::string, TextHash, std::equal_to<>> ids;
  auto read = each_row(conn, kSpeakerIdsSql, {name}, [&](const Row& row) -> DbResult<void> {
    auto id = row.text("id");
    if (!id) return std::unexpected(id.error());
    ids.insert(std::move(*id));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return ids;
}

// What a search knows before its scan: the meetings (the kept view), and the corrections and
// speakers its filters take. Judging reads nothing and changes nothing, so the slices of a scan
// judge at once.
class Judge {
 public:
  using Speakers = std::unordered_set<std::string, TextHash, std::equal_to<>>;
  Judge(std::shared_ptr<const MeetingsView> meetings, std::optional<std::string> tag, EditsByMeeting edits, std::optional<Speakers> speaker_ids,
        std::optional<database::DateTimeUtc> lower, std::optional<database::DateTimeUtc> upper)
      : meetings_(std::move(meetings)), tag_(std::move(tag)), edits_(std::move(edits)), speaker_ids_(std::move(speaker_ids)), lower_(lower), upper_(upper) {}

  // Whether a line the scan offers matches, and how; a correction's text, when it has one,
  // decides in place of the line's own. Fails for a match whose meeting's start does not read.
  DbResult<std::optional<Verdict>> operator()(const Offered& line) const {
    const auto* meeting = meetings_->find(line.meeting_id);
    if (!meeting || !tagged(meeting->second, tag_)) return std::nullopt;
    const MeetingFacts& facts = meeting->second;
    const EditFacts* edit = nullptr;
    if (const Edits* edits = edits_of(*meeting)) {
      auto found = edits->find(line.line_id);
      if (found != edits->end()) edit = &found->second;
    }
    if (edit && edit->has_text ? !edit->matches : !line.own) return std::nullopt;
    std::optional<std::string_view> speaker = line.speaker_id;
    if (edit && edit->speaker_id) speaker = *edit->speaker_id;
    if (speaker_ids_ && !(speaker && speaker_ids_->contains(*speaker))) return std::nullopt;
    if (!facts.instant) return std::unexpected(facts.instant.error());
    if (!within(*facts.instant)) return std::nullopt;
    return Verdict{&meeting->first, &facts, *facts.instant, speaker};
  }

  // The lines whose own text does not match but whose correction's does, each handed to `each`
  // as the scan would offer it: one statement over the corrections, the lines by their id.
  template <typename Each>
  DbResult<void> each_corrected_only(database::Connection& conn, const std::string& pattern, Each&& each) const {
    if (!any_corrected_match()) return {};
    return each_row(conn, kCorrectedOnlySql, {pattern}, [&](const Row& row) -> DbResult<void> {
      auto offered = offered_of(row, false);
      if (!offered) return std::unexpected(offered.error());
      return each(*offered);
    });
  }

  // The same for one meeting's lines, each looked up by its id: what the first lines need of a
  // few meetings costs them no pass over every correction.
  template <typename Each>
  DbResult<void> each_corrected_only_of(database::Connection& conn, const std::string& pattern, const MeetingsView::Entry& meeting,
                                        Each&& each) const {
    const Edits* edits = edits_of(meeting);
    if (!edits) return {};
    for (const auto& [line_id, edit] : *edits) {
      if (!edit.has_text || !edit.matches) continue;
      auto line = each_row(conn, kEditedLineSql, {line_id, meeting.first, pattern}, [&](const Row& row) -> DbResult<void> {
        auto own = row.integer("own");
        if (!own) return std::unexpected(own.error());
        // A line whose own text matches is the scan's.
        if (*own != 0) return {};
        auto offered = offered_of(row, false);
        if (!offered) return std::unexpected(offered.error());
        return each(*offered);
      });
      if (!line) return std::unexpected(line.error());
    }
    return {};
  }

  // Every meeting, newest first (those whose start does not read first); `takes` says which of
  // them the filters let place a line.
  const std::vector<const MeetingsView::Entry*>& newest_first() const { return meetings_->newest_first(); }
  bool takes(const MeetingFacts& facts) const { return tagged(facts, tag_) && (!facts.instant || within(*facts.instant)); }
  // The meetings some of whose lines have a correction.
  const EditsByMeeting& edits() const { return edits_; }

 private:
  bool within(database::DateTimeUtc instant) const { return !(lower_ && instant < *lower_) && !(upper_ && instant >= *upper_); }
  const Edits* edits_of(const MeetingsView::Entry& meeting) const {
    if (edits_.empty()) return nullptr;
    auto found = edits_.find(&meeting);
    return found == edits_.end() ? nullptr : &found->second;
  }
  bool any_corrected_match() const {
    for (const auto& [meeting, edits] : edits_) {
      for (const auto& [line, edit] : edits) {
        if (edit.has_text && edit.matches) return true;
      }
    }
    return false;
  }

  std::shared_ptr<const MeetingsView> meetings_;
  std::optional<std::string> tag_;
  EditsByMeeting edits_;
  std::optional<Speakers> speaker_ids_;
  std::optional<database::DateTimeUtc> lower_, upper_;
};

DbResult<Judge> judge_for(database::Connection& conn, MeetingsSeen& seen, const std::string& pattern, const std::optional<std::string>& speaker,
                          const std::optional<std::string>& tag, const std::optional<std::string>& from, const std::optional<std::string>& to) {
  auto meetings = seen.now(conn);
  if (!meetings) return std::unexpected(meetings.error());
  auto edits = read_edits(conn, pattern, **meetings, tag);
  if (!edits) return std::unexpected(edits.error());
  std::optional<Judge::Speakers> speaker_ids;
  if (speaker) {
    auto named = speakers_named(conn, *speaker);
    if (!named) return std::unexpected(named.error());
    speaker_ids = std::move(*named);
  }
  return Judge(std::move(*meetings), tag, std::move(*edits), std::move(speaker_ids), bound(from), bound(to));
}

// Keeps the kMaxMoments first matches of all it is offered.
class Cut {
 public:
  void offer(const Offered& line, const Verdict& verdict) {
    if (full() && !goes_before(verdict.instant, line.t, line.row, kept_.front())) return;
    merge(Match{verdict.instant, line.t, line.row, verdict.meeting, verdict.meeting_id,
                verdict.speaker_id ? std::optional<std::string>(*verdict.speaker_id) : std::nullopt});
  }
  // A match another cut kept (of lines read beside this cut's): kept when it makes this cut.
  void merge(Match match) {
    if (full() && !before(match, kept_.front())) return;
    if (full()) {
      std::pop_heap(kept_.begin(), kept_.end(), before);
      kept_.back() = std::move(match);
    } else {
      kept_.push_back(std::move(match));
    }
    std::push_heap(kept_.begin(), kept_.end(), before);
  }
  bool full() const { return kept_.size() >= kMaxMoments; }
  // The last of the kept matches; only when full.
  const Match& last() const { return kept_.front(); }
  // The kept matches in order; the cut is used up.
  std::vector<Match> take() {
    std::sort_heap(kept_.begin(), kept_.end(), before);
    return std::move(kept_);
  }

 private:
  // A heap whose top is the last of the kept matches.
  std::vector<Match> kept_;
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

// What the first lines know of each meeting while they are read: whether its corrected-only
// lines were offered, and whether it was found read whole.
struct Reading {
  std::unordered_set<const MeetingFacts*> corrections_offered;
  std::unordered_set<const MeetingFacts*> whole;
};

// Once the rows from `below` up are read: offers the corrected-only lines of every meeting that
// could still place a line in the cut (all of them while it is not full), and answers whether the
// cut is final, that is whether each meeting that starts at or after the cut's last line (or whose
// start does not read) has been read whole. A meeting found read whole stays so as `below` falls.
// Only the meetings down to the cut's last line are visited (and, once every line is read, those
// with corrections): a common word settles in a few.
template <typename Offer>
DbResult<bool> settle(database::Connection& conn, const std::string& pattern, const Judge& judge, const Cut& cut, std::int64_t below,
                      bool all_read, Reading& reading, Offer&& offer) {
  const auto offer_corrections = [&](const MeetingsView::Entry& meeting) -> DbResult<void> {
    if (!reading.corrections_offered.insert(&meeting.second).second) return {};
    return judge.each_corrected_only_of(conn, pattern, meeting, offer);
  };
  if (all_read) {
    for (const auto& [meeting, edits] : judge.edits()) {
      if (!judge.takes(meeting->second)) continue;
      if (auto offered = offer_corrections(*meeting); !offered) return std::unexpected(offered.error());
    }
    return true;
  }
  bool final = true;
  for (const auto* meeting : judge.newest_first()) {
    const MeetingFacts& facts = meeting->second;
    if (cut.full() && facts.instant && *facts.instant < cut.last().instant) break;
    if (!judge.takes(facts)) continue;
    if (auto offered = offer_corrections(*meeting); !offered) return std::unexpected(offered.error());
    if (!final || reading.whole.contains(&facts)) continue;
    auto more = conn.fetch_one<std::int64_t>(kLinesBelowSql, {meeting->first, below}, [](const Row& row) { return row.integer("below"); });
    if (!more) return std::unexpected(more.error());
    if (*more != 0) final = false;
    else reading.whole.insert(&facts);
  }
  return final;
}

// Offers every line of rows [from, to] whose own text matches to `cut`: a wide span in slices at
// once, each into a cut of its own that is merged after (the cut keeps the same first matches in
// whatever order they come).
DbResult<void> scan_into(database::Pool& pool, database::Connection& conn, const Needle& needle, const Judge& judge, std::int64_t from,
                         std::int64_t to, std::int64_t sliced_from, const sync::CancelToken* stop, Cut& cut) {
  const auto into = [&judge](Cut& target) {
    return [&judge, &target](const Offered& line) -> DbResult<void> {
      auto verdict = judge(line);
      if (!verdict) return std::unexpected(verdict.error());
      if (*verdict) target.offer(line, **verdict);
      return {};
    };
  };
  // What the index offers is no more than the matches: slices would only add connections.
  if (needle.phrase || to - from + 1 < std::max<std::int64_t>(sliced_from, 2) || kScanSlices < 2) {
    return scan_span(conn, needle, from, to, into(cut));
  }
  std::vector<Cut> cuts(static_cast<std::size_t>(kScanSlices));
  const std::int64_t width = (to - from) / kScanSlices + 1;
  auto read = at_once(pool, conn, cuts.size(), stop, [&](std::size_t k, database::Connection& on) -> DbResult<void> {
    const std::int64_t start = from + static_cast<std::int64_t>(k) * width;
    const std::int64_t end = std::min(to, start + width - 1);
    if (start > end) return {};
    return scan_span(on, needle, start, end, into(cuts[k]));
  });
  if (!read) return read;
  for (auto& part : cuts) {
    for (auto& match : part.take()) cut.merge(std::move(match));
  }
  return {};
}

DbResult<std::vector<Moment>> first_moments(database::Pool& pool, database::Connection& conn, const Needle& needle, const Judge& judge,
                                            const sync::CancelToken* stop, std::int64_t first_span, std::int64_t sliced_from) {
  Cut cut;
  auto offer = [&](const Offered& line) -> DbResult<void> {
    auto verdict = judge(line);
    if (!verdict) return std::unexpected(verdict.error());
    if (*verdict) cut.offer(line, **verdict);
    return {};
  };
  auto span = row_span(conn);
  if (!span) return std::unexpected(span.error());
  Reading reading;
  first_span = std::max<std::int64_t>(first_span, 1);
  std::int64_t width = first_span;
  for (std::int64_t high = span->high; !cancelled(stop);) {
    const std::int64_t from = std::max(span->low, high - width + 1);
    if (high >= from) {
      if (auto scanned = scan_into(pool, conn, needle, judge, from, high, sliced_from, stop, cut); !scanned) {
        return std::unexpected(scanned.error());
      }
    }
    high = from - 1;
    width = std::min(width * 2, first_span * kSpanGrowth);
    const bool all_read = high < span->low;
    if (!cut.full() && !all_read) continue;
    auto done = settle(conn, needle.pattern, judge, cut, from, all_read, reading, offer);
    if (!done) return std::unexpected(done.error());
    if (*done) break;
  }
  return moments_of(conn, cut.take());
}

// The matches of one slice of the lines: how many, and in which meetings.
struct Tally {
  std::size_t total = 0;
  std::unordered_set<const MeetingFacts*> meetings;
  const MeetingFacts* last = nullptr;  // a meeting's lines mostly come together

  auto counter(const Judge& judge) {
    return [this, &judge](const Offered& line) -> DbResult<void> {
      auto verdict = judge(line);
      if (!verdict) return std::unexpected(verdict.error());
      if (!*verdict) return {};
      ++total;
      if ((*verdict)->meeting != last) meetings.insert(last = (*verdict)->meeting);
      return {};
    };
  }
};

DbResult<MomentCounts> count_matches(database::Pool& pool, database::Connection& conn, const Needle& needle, const Judge& judge,
                                     std::int64_t slice_from, const sync::CancelToken* stop) {
  auto span = row_span(conn);
  if (!span) return std::unexpected(span.error());
  const auto [low, high] = *span;
  // The index's matches of a common word are many lines each read by its row id: in a large
  // library they are read in slices at once too.
  const std::int64_t count = high < low ? 0 : kScanSlices > 1 && high - low >= slice_from ? kScanSlices : 1;
  const std::int64_t width = count == 0 ? 0 : (high - low) / count + 1;
  std::vector<Tally> slices(static_cast<std::size_t>(count));
  auto read = at_once(pool, conn, slices.size(), stop, [&](std::size_t k, database::Connection& on) {
    const std::int64_t from = low + static_cast<std::int64_t>(k) * width;
    return scan_span(on, needle, from, from + width - 1, slices[k].counter(judge));
  });
  if (!read) return std::unexpected(read.error());
  Tally all;
  if (auto corrected = judge.each_corrected_only(conn, needle.pattern, all.counter(judge)); !corrected) return std::unexpected(corrected.error());
  for (auto& slice : slices) {
    all.total += slice.total;
    all.meetings.merge(slice.meetings);
  }
  return MomentCounts{all.total, all.meetings.size()};
}

// The index's pieces are three characters long: a shorter query holds none and the index would
// offer nothing. A NUL ends the text LIKE compares, and text that is not UTF-8 may be read into
// other characters than the index's; both are left to the scan.
bool index_answers(std::string_view trimmed) {
  return text::is_valid_utf8(trimmed) && trimmed.find('\0') == std::string_view::npos && text::count_chars(trimmed) >= 3;
}

// The trimmed query's LIKE pattern and, where the index answers it, its phrase (in double quotes,
// a quote doubled: every character inside is the text's own); none for a blank query (which reads
// nothing).
std::optional<Needle> needle_of(std::string_view query) {
  const std::string_view trimmed = text::trim_unicode_space(query);
  if (trimmed.empty()) return std::nullopt;
  Needle needle{"%" + database::repositories::transcripts::TranscriptsRepository::escape_like(trimmed) + "%", std::nullopt};
  if (index_answers(trimmed)) {
    std::string phrase = "\"";
    for (char ch : trimmed) phrase += ch == '"' ? std::string_view("\"\"") : std::string_view(&ch, 1);
    needle.phrase = phrase + "\"";
  }
  return needle;
}

// `read(needle)`, and where the index failed (a damaged file, a library whose index is gone), the
// same read again by a scan of every line: slower, never another answer.
template <typename Read>
auto by_index_or_scan(Needle needle, const sync::CancelToken* stop, Read&& read) -> decltype(read(needle)) {
  auto done = read(needle);
  if (done || !needle.phrase || cancelled(stop)) return done;
  log::warn("brisel_core::home", "The search's index could not be read ({}); every line is read instead", done.error().display());
  needle.phrase.reset();
  return read(needle);
}

std::string failure_text(const database::DbError& error, const sync::CancelToken* stop) {
  if (cancelled(stop) && (error.code() & 0xff) == SQLITE_INTERRUPT) return std::string(kStoppedText);
  return "Search failed: " + error.display();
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

std::expected<std::vector<Moment>, std::string> search_moments(database::Pool& pool, MeetingsSeen& seen, std::string_view query,
                                                               const std::optional<std::string>& speaker,
                                                               const std::optional<std::string>& tag,
                                                               const std::optional<std::string>& from,
                                                               const std::optional<std::string>& to, const sync::CancelToken* stop,
                                                               std::int64_t first_span, std::int64_t sliced_from) {
  const auto needle = needle_of(query);
  if (!needle) return std::vector<Moment>{};
  auto conn = pool.acquire();
  if (!conn) return std::unexpected("Search failed: " + conn.error().display());
  const StopWhenCancelled stopping(**conn, stop);
  auto judge = judge_for(**conn, seen, needle->pattern, speaker, tag, from, to);
  if (!judge) return std::unexpected(failure_text(judge.error(), stop));
  auto found = by_index_or_scan(*needle, stop, [&](const Needle& by) { return first_moments(pool, **conn, by, *judge, stop, first_span, sliced_from); });
  if (!found) return std::unexpected(failure_text(found.error(), stop));
  if (cancelled(stop)) return std::unexpected(std::string(kStoppedText));
  return std::move(*found);
}

std::expected<MomentCounts, std::string> count_moments(database::Pool& pool, MeetingsSeen& seen, std::string_view query, const std::optional<std::string>& speaker,
                                                       const std::optional<std::string>& tag, const std::optional<std::string>& from,
                                                       const std::optional<std::string>& to, const sync::CancelToken* stop,
                                                       std::int64_t slice_from) {
  const auto needle = needle_of(query);
  if (!needle) return MomentCounts{};
  auto conn = pool.acquire();
  if (!conn) return std::unexpected("Search failed: " + conn.error().display());
  const StopWhenCancelled stopping(**conn, stop);
  auto judge = judge_for(**conn, seen, needle->pattern, speaker, tag, from, to);
  if (!judge) return std::unexpected(failure_text(judge.error(), stop));
  auto counted = by_index_or_scan(*needle, stop, [&](const Needle& by) { return count_matches(pool, **conn, by, *judge, slice_from, stop); });
  if (!counted) return std::unexpected(failure_text(counted.error(), stop));
  if (cancelled(stop)) return std::unexpected(std::string(kStoppedText));
  return *counted;
}

}  // namespace brisel_core::home
