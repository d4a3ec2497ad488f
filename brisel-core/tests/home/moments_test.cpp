// Home's search of all transcript lines: what a query matches, the speaker, tag and date filters,
// the order and the cut to 100.

#include "home/home.h"
#include "home/meetings_seen.h"

#include <gtest/gtest.h>

#include "database/row_fixture.h"
#include "sync/cancel_token.h"

namespace {

using brisel_core::database::Null;
using brisel_core::database::Value;
using brisel_core::home::Moment;
using brisel_core::home::search_moments;
using Opt = std::optional<std::string>;

class Moments : public brisel_core::database::row_test::RowFixture {
 protected:
  void SetUp() override {
    RowFixture::SetUp();
    exec("INSERT INTO tags (name, created_at) VALUES ('Sales', '2025-01-01T00:00:00+00:00');"
         "INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES "
         "('speaker-ann', 'Ann', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'),"
         "('speaker-bo', 'Bo', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'),"
         "('speaker-ae', '\u00c6se', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');");
    meeting("meeting-jan", "2025-01-01T00:00:00+00:00", "sales");
    meeting("meeting-feb", "2025-02-01T00:00:00Z", Null{});
    meeting("meeting-old", "not a time", Null{}, "2024-12-31T23:59:59+00:00");  // placed by its creation time
  }

  void meeting(std::string_view id, Value started, Value tag, std::string_view created = "2024-06-01T00:00:00+00:00") {
    run("INSERT INTO meetings (id, title, created_at, updated_at, started_at, tag) VALUES (?, ?, ?, ?, ?, ?)",
        {id, std::string("Title of ") + std::string(id), created, created, started, tag});
  }
  void line(std::string_view id, std::string_view meeting, std::string_view text, Value t = Null{}, Value speaker = Null{}) {
    run("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) VALUES (?, ?, ?, '00:00', ?, ?)",
        {id, meeting, text, t, speaker});
  }
  void correct(std::string_view line, std::string_view meeting, Value text, Value speaker) {
    run("INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES (?, ?, ?, ?, '2025-01-01T00:00:00+00:00')",
        {meeting, line, text, speaker});
  }

  std::vector<std::string> ids(std::string_view query, Opt speaker = {}, Opt tag = {}, Opt from = {}, Opt to = {}) {
    auto found = search_moments(pool(), seen_, query, speaker, tag, from, to);
    EXPECT_TRUE(found) << found.error();
    std::vector<std::string> out;
    if (found) {
      for (const auto& m : *found) out.push_back(m.line_id);
    }
    return out;
  }

  // One application's view of the meetings, kept across the searches of a case as the program
  // keeps it.
  brisel_core::home::MeetingsSeen seen_;
};

using Ids = std::vector<std::string>;

TEST_F(Moments, PatternCharactersMatchOnlyThemselves) {
  line("percent", "meeting-feb", "Sales grew 50% this year", 1.0);
  line("fifty", "meeting-feb", "We sold 50 units", 2.0);
  line("under", "meeting-feb", "see file_name", 3.0);
  line("nounder", "meeting-feb", "see file name", 4.0);
  line("slash", "meeting-feb", "path a\\b", 5.0);
  line("upper", "meeting-feb", "WE SOLD MORE", 6.0);
  line("aeupper", "meeting-feb", "\u00c6BLE", 7.0);
  line("corrected", "meeting-feb", "recognised words", 8.0);
  correct("corrected", "meeting-feb", "the corrected phrase", Null{});

  const std::vector<std::pair<std::string, Ids>> cases = {
      {"50%", {"percent"}},
      {"50", {"percent", "fifty"}},
      {"file_name", {"under"}},
      {"a\\b", {"slash"}},
      {"  we sold ", {"fifty", "upper"}},      // trimmed; ASCII letters in either case
      {"\u00e6ble", {}},                      // other letters only as written
      {"corrected phrase", {"corrected"}},  // the corrected text is searched
      {"recognised", {}},                     // not the recognised one it replaced
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(ids(query), expected) << query;
}

TEST_F(Moments, SpeakerAndTagFilters) {
  line("ann", "meeting-jan", "budget talk", 1.0, "speaker-ann");
  line("bo", "meeting-feb", "budget talk", 1.0, "speaker-bo");
  line("nobody", "meeting-feb", "budget talk", 2.0);
  line("moved", "meeting-feb", "budget talk", 3.0, "speaker-bo");
  correct("moved", "meeting-feb", Null{}, "speaker-ann");  // the corrected speaker counts
  line("ae", "meeting-feb", "budget talk", 4.0, "speaker-ae");

  EXPECT_EQ(ids("budget", "ANN"), (Ids{"moved", "ann"}));
  EXPECT_EQ(ids("budget", "bo"), (Ids{"bo"}));
  EXPECT_EQ(ids("budget", " Bo"), Ids{});  // bound as given, untrimmed
  EXPECT_EQ(ids("budget", "\u00e6se"), Ids{});  // NOCASE folds ASCII letters only
  EXPECT_EQ(ids("budget", "\u00c6SE"), (Ids{"ae"}));
  EXPECT_EQ(ids("budget", {}, "SALES"), (Ids{"ann"}));

  const auto found = search_moments(pool(), seen_, "budget", "Ann", {}, {}, {});
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)[1].to_json(),
            R"({"meetingId":"meeting-jan","title":"Title of meeting-jan","startedAt":"2025-01-01T00:00:00+00:00","lineId":"ann",)"
            R"("t":1.0,"text":"budget talk","speaker":"Ann","tag":"sales"})");
}

TEST_F(Moments, DateBoundsOrderAndTheCut) {
  line("jan", "meeting-jan", "note");
  line("feb", "meeting-feb", "note");
  line("old", "meeting-old", "note");
  const Opt from = "2025-01-01T00:00:00Z", to = "2025-02-01T00:00:00Z";
  EXPECT_EQ(ids("note", {}, {}, from, to), (Ids{"jan"}));  // from included, to excluded
  EXPECT_EQ(ids("note", {}, {}, "yesterday", to), (Ids{"jan", "old"}));
  EXPECT_EQ(ids("note", {}, {}, from, {}), (Ids{"feb", "jan"}));

  // 150 matches: the 100 of the newest meetings, each meeting's lines by time, untimed first.
  std::string script = "BEGIN;";
  for (int m = 0; m < 15; ++m) {
    const std::string id = "meeting-" + std::to_string(10 + m);
    script += "INSERT INTO meetings (id, title, created_at, updated_at, started_at) VALUES ('" + id + "', 'T', '2024-06-01T00:00:00Z', " +
              "'2024-06-01T00:00:00Z', '2025-05-" + std::to_string(10 + m) + "T00:00:00Z');";
    for (int i = 9; i >= 0; --i) {
      script += "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES ('" + id + "-" + std::to_string(i) +
                "', '" + id + "', 'agenda item', '00:00', " + (i == 0 ? std::string("NULL") : std::to_string(i * 10.0)) + ");";
    }
  }
  exec(script + "COMMIT;");
  const auto found = search_moments(pool(), seen_, "agenda", {}, {}, {}, {});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 100u);
  for (std::size_t k = 0; k < found->size(); ++k) {
    const int meeting = 24 - static_cast<int>(k / 10);
    EXPECT_EQ((*found)[k].line_id, "meeting-" + std::to_string(meeting) + "-" + std::to_string(k % 10)) << k;
  }
  // The counts take in every match, beyond the cut and within the bounds; in slices at once too.
  using brisel_core::home::count_moments;
  using brisel_core::home::MomentCounts;
  const auto pair = [](const std::expected<MomentCounts, std::string>& c) {
    EXPECT_TRUE(c) << c.error();
    return c ? std::make_pair(c->total, c->meetings) : std::make_pair(std::size_t{0}, std::size_t{0});
  };
  EXPECT_EQ(pair(count_moments(pool(), seen_, "agenda", {}, {}, {}, {})), std::make_pair(std::size_t{150}, std::size_t{15}));
  EXPECT_EQ(pair(count_moments(pool(), seen_, "agenda", {}, {}, {}, {}, nullptr, 1)), std::make_pair(std::size_t{150}, std::size_t{15}));
  EXPECT_EQ(pair(count_moments(pool(), seen_, "note", {}, {}, from, to)), std::make_pair(std::size_t{1}, std::size_t{1}));
}

// The first lines are read from the newest lines back, span by span, and stop early: whatever the
// order the lines were saved in, they are the lines a read of every line in one go gives. The
// meetings here were saved in another order than they started, some at the same instant, some
// lines corrected into or out of a match or to another speaker, and the spans are a few lines wide.
TEST_F(Moments, TheFirstLinesReadFromTheNewestAreThoseOfAReadOfEveryLine) {
  std::string script = "BEGIN;";
  for (int m = 0; m < 60; ++m) {
    const std::string id = "m" + std::to_string(m);
    // Saved in the order m0, m1, ...; the first saved started last, m and m + 24 at the same hour.
    const int hour = 23 - (7 * m) % 24;
    script += "INSERT INTO meetings (id, title, created_at, updated_at, started_at, tag) VALUES ('" + id + "', 'T', '2024-06-01T00:00:00Z', " +
              "'2024-06-01T00:00:00Z', '2025-05-01T" + (hour < 10 ? "0" : "") + std::to_string(hour) + ":00:00Z', " +
              (m % 3 == 0 ? "'sales'" : "NULL") + ");";
    for (int i = 0; i < 4 + (m * 5) % 9; ++i) {
      const std::string line = id + "-" + std::to_string(i);
      const bool plan = (m + i) % 3 != 0;
      script += "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker_id) VALUES ('" + line + "', '" + id +
                "', '" + (plan ? "the plan" : "other words") + "', '00:00', " + (i % 5 == 4 ? std::string("NULL") : std::to_string(30 - i * 2)) +
                ", " + (i % 2 ? "'speaker-ann'" : "'speaker-bo'") + ");";
      if ((m + i) % 7 == 0) {
        script += "INSERT INTO transcript_edits (meeting_id, line_id, text, speaker_id, created_at) VALUES ('" + id + "', '" + line + "', " +
                  (plan ? "'struck out'" : "'a corrected plan'") + ", " + (i % 2 ? "'speaker-bo'" : "'speaker-ann'") + ", '2025-01-01T00:00:00Z');";
      }
    }
  }
  exec(script + "COMMIT;");
  struct Case {
    std::string query;
    Opt speaker, tag, from;
  };
  for (const Case& c : {Case{"plan", {}, {}, {}}, Case{"plan", "ann", {}, {}}, Case{"plan", {}, "SALES", {}}, Case{"plan", {}, {}, "2025-05-01T06:00:00Z"},
                        Case{"corrected", {}, {}, {}}, Case{"other", "bo", {}, {}},
                        Case{"an", {}, {}, {}}, Case{"an", {}, "SALES", {}}}) {  // too short for the index: every line is read
    const auto whole = search_moments(pool(), seen_, c.query, c.speaker, c.tag, c.from, {}, nullptr, 1'000'000);
    ASSERT_TRUE(whole) << whole.error();
    // Spans read one by one, and spans each read in slices at once (merged after).
    for (const auto [span, sliced_from] : {std::pair<std::int64_t, std::int64_t>{1, 1'000}, {3, 1'000}, {10, 1'000}, {3, 2}, {16, 5}, {1'000'000, 2}}) {
      const auto spans = search_moments(pool(), seen_, c.query, c.speaker, c.tag, c.from, {}, nullptr, span, sliced_from);
      ASSERT_TRUE(spans) << spans.error();
      std::vector<std::string> a, b;
      for (const auto& m : *whole) a.push_back(m.line_id);
      for (const auto& m : *spans) b.push_back(m.line_id);
      EXPECT_EQ(b, a) << c.query << " " << c.speaker.value_or("-") << " " << c.tag.value_or("-") << " " << c.from.value_or("-") << " span " << span
                      << " sliced from " << sliced_from;
    }
  }
  // The cut itself: 100 lines of "plan", the newest meetings' first, each meeting's by time.
  const auto cut = search_moments(pool(), seen_, "plan", {}, {}, {}, {}, nullptr, 2);
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->size(), 100u);
  for (std::size_t k = 1; k < cut->size(); ++k) {
    const auto& a = (*cut)[k - 1];
    const auto& b = (*cut)[k];
    EXPECT_TRUE(a.started_at > b.started_at || (a.started_at == b.started_at && (!a.t || (b.t && *a.t <= *b.t)))) << k;
  }
}

// The index offers the lines that hold a query's pieces whatever their case; what matches is still
// what a read of every line finds. Each query is answered with the index, then by the scan of
// every line once the index is gone (as a library whose index cannot be read is searched).
TEST_F(Moments, TheIndexFindsWhatAScanOfEveryLineFinds) {
  const std::string nul("before\0after budget", 19);
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"budget", "Budget review for the team"},
      {"quoted", "He said \"ship it\" today"},
      {"apostrophe", "It's Ann's plan"},
      {"nul", nul},
      {"percent", "We cut 50% of the costs"},
      {"under", "see file_name here"},
      {"shout", "WE SOLD MORE"},
      {"ae", "\u00c6BLE and pears"},
      {"cafe", "the caf\u00e9 downstairs"},
      {"cafe-plain", "the cafe downstairs"},
      {"cafe-upper", "THE CAF\u00c9 DOWNSTAIRS"},
      {"kelvin", "at 5 \u212aelvin"},  // the Kelvin sign folds to k in the index, never in LIKE
      {"split-a", "we went over the bud"},
      {"split-b", "get for next year"},
      {"broken", "the bud\nget in one line"},
      {"corrected-in", "words heard wrong"},
      {"corrected-out", "the budget as heard"},
  };
  double t = 0;
  for (const auto& [id, text] : texts) line(id, "meeting-feb", text, t += 1.0);
  correct("corrected-in", "meeting-feb", "the budget, corrected", Null{});
  correct("corrected-out", "meeting-feb", "the plan, corrected", Null{});

  const std::vector<std::pair<std::string, Ids>> cases = {
      {"budget", {"budget", "corrected-in"}},  // not after the NUL, nor split across lines, nor corrected away
      {"BUDGET", {"budget", "corrected-in"}},
      {"\"ship it\"", {"quoted"}},
      {"\"", {"quoted"}},
      {"said \"ship", {"quoted"}},
      {"'s plan", {"apostrophe"}},
      {std::string("bef\0ore", 7), {}},
      {"before", {"nul"}},
      {"after budget", {}},
      {"50% of", {"percent"}},
      {"0%", {"percent"}},
      {"%", {"percent"}},
      {"file_name", {"under"}},
      {"e_n", {"under"}},
      {"we sold", {"shout"}},
      {"\u00e6ble", {}},
      {"\u00c6BLE", {"ae"}},
      {"caf\u00e9", {"cafe"}},
      {"CAF\u00c9", {"cafe-upper"}},
      {"cafe", {"cafe-plain"}},
      {"kelvin", {}},
      {"\u212aelvin", {"kelvin"}},
      {"bud\nget", {"broken"}},
      {"budget for", {}},
      {"go", {}},
      {"corrected", {"corrected-in", "corrected-out"}},
  };
  const auto answers = [&] {
    std::vector<std::pair<Ids, std::size_t>> out;
    for (const auto& [query, expected] : cases) {
      const auto counts = brisel_core::home::count_moments(pool(), seen_, query, {}, {}, {}, {});
      EXPECT_TRUE(counts) << counts.error();
      out.emplace_back(ids(query), counts ? counts->total : 0);
    }
    return out;
  };
  const auto by_index = answers();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(by_index[k].first, cases[k].second) << cases[k].first;
    EXPECT_EQ(by_index[k].second, cases[k].second.size()) << cases[k].first;
  }

  // The index does answer: a line whose pieces it does not hold is not found by it.
  exec("INSERT INTO transcripts_text (transcripts_text, rowid, transcript) SELECT 'delete', rowid, transcript FROM transcripts WHERE id = 'budget'");
  EXPECT_EQ(ids("budget"), Ids{"corrected-in"});
  EXPECT_EQ(ids("bu"), (Ids{"budget", "split-a", "broken", "corrected-in"})) << "a query too short for the index reads every line";
  exec("INSERT INTO transcripts_text (rowid, transcript) SELECT rowid, transcript FROM transcripts WHERE id = 'budget'");

  exec("DROP TRIGGER transcripts_text_insert; DROP TRIGGER transcripts_text_delete; DROP TRIGGER transcripts_text_update; DROP TABLE transcripts_text;");
  const auto by_scan = answers();
  for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(by_scan[k], by_index[k]) << cases[k].first;
}

// The index is kept by every write of the lines: a line added, changed or removed is found, or
// not, as its text is now.
TEST_F(Moments, TheIndexFollowsEveryWriteOfTheLines) {
  line("a", "meeting-feb", "the budget plan", 1.0);
  line("b", "meeting-jan", "nothing here", 1.0);
  EXPECT_EQ(ids("budget"), Ids{"a"});
  run("UPDATE transcripts SET transcript = 'the new budget' WHERE id = 'b'");
  run("UPDATE transcripts SET transcript = 'the plan' WHERE id = 'a'");
  EXPECT_EQ(ids("budget"), Ids{"b"});
  EXPECT_EQ(ids("plan"), Ids{"a"});
  run("DELETE FROM meetings WHERE id = 'meeting-jan'");  // its lines go with it
  EXPECT_EQ(ids("budget"), Ids{});
  // A file rebuilt by VACUUM keeps the lines' row ids, which the index names them by.
  line("c", "meeting-feb", "budget again", 2.0);
  exec("VACUUM");
  EXPECT_EQ(ids("budget"), Ids{"c"});
  exec("INSERT INTO transcripts_text (transcripts_text) VALUES ('integrity-check')");
}

// The meetings a search reads by are kept from one search to the next: after each write of a
// meeting, by whatever path (a rename, a start or tag changed, a tag written again only in case,
// a tag renamed or removed through the tags, a meeting added, removed or given another id, one
// without lines), a search by the kept view answers what one that reads every meeting answers.
TEST_F(Moments, AViewKeptFromSearchToSearchFollowsEveryWriteOfTheMeetings) {
  line("jan", "meeting-jan", "the plan", 1.0);
  line("feb", "meeting-feb", "the plan", 1.0);
  line("old", "meeting-old", "the plan", 1.0);
  meeting("meeting-empty", "2025-03-01T00:00:00Z", Null{});
  const auto answer = [](std::expected<std::vector<Moment>, std::string> found) {
    std::string out;
    if (!found) return "failed: " + found.error();
    for (const auto& m : *found) out += m.to_json() + "\n";
    return out;
  };
  struct Write {
    std::string what, sql;
  };
  const std::vector<Write> writes = {
      {"renamed", "UPDATE meetings SET title = 'Renamed' WHERE id = 'meeting-jan'"},
      {"started later", "UPDATE meetings SET started_at = '2025-06-01T00:00:00Z' WHERE id = 'meeting-jan'"},
      {"a start that does not read, placed by its creation", "UPDATE meetings SET started_at = 'soon' WHERE id = 'meeting-feb'"},
      {"created later", "UPDATE meetings SET created_at = '2025-07-01T00:00:00+00:00' WHERE id = 'meeting-feb'"},
      {"tagged", "UPDATE meetings SET tag = 'sales' WHERE id = 'meeting-feb'"},
      {"the tag written again only in case", "UPDATE meetings SET tag = 'SALES' WHERE id = 'meeting-feb'"},
      {"the tag renamed through the tags", "UPDATE tags SET name = 'Deals' WHERE name = 'Sales'"},
      {"the tag removed through the tags", "DELETE FROM tags WHERE name = 'Deals'"},
      {"a line in the meeting that had none", "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('new', 'meeting-empty', 'plan B', '00:00')"},
      {"added", "INSERT INTO meetings (id, title, created_at, updated_at, started_at) VALUES ('meeting-mar', 'March', '2025-03-02T00:00:00Z', "
                "'2025-03-02T00:00:00Z', '2025-03-02T00:00:00Z'); "
                "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('mar', 'meeting-mar', 'plan C', '00:00')"},
      {"given another id", "PRAGMA foreign_keys = OFF; UPDATE meetings SET id = 'meeting-jan2' WHERE id = 'meeting-jan'; "
                           "UPDATE transcripts SET meeting_id = 'meeting-jan2' WHERE meeting_id = 'meeting-jan'; PRAGMA foreign_keys = ON"},
      {"removed", "DELETE FROM meetings WHERE id = 'meeting-feb'"},
  };
  struct Filter {
    Opt tag, from;
  };
  const std::vector<Filter> filters = {{{}, {}}, {"sales", {}}, {"deals", {}}, {{}, "2025-02-15T00:00:00Z"}};
  for (const auto& f : filters) (void)search_moments(pool(), seen_, "plan", {}, f.tag, f.from, {});
  for (const auto& write : writes) {
    exec(write.sql);
    for (const auto& f : filters) {
      brisel_core::home::MeetingsSeen afresh;
      const auto expected = answer(search_moments(pool(), afresh, "plan", {}, f.tag, f.from, {}));
      EXPECT_EQ(answer(search_moments(pool(), seen_, "plan", {}, f.tag, f.from, {})), expected) << write.what << " " << f.tag.value_or("-");
      const auto counted = brisel_core::home::count_moments(pool(), seen_, "plan", {}, f.tag, f.from, {});
      const auto counted_afresh = brisel_core::home::count_moments(pool(), afresh, "plan", {}, f.tag, f.from, {});
      ASSERT_TRUE(counted && counted_afresh) << write.what;
      EXPECT_EQ(std::pair(counted->total, counted->meetings), std::pair(counted_afresh->total, counted_afresh->meetings)) << write.what;
    }
  }
  EXPECT_EQ(ids("plan"), (Ids{"jan", "mar", "new", "old"})) << "the writes took effect";
}

TEST_F(Moments, AStoppedSearchSaysSo) {
  line("jan", "meeting-jan", "note");
  brisel_core::sync::CancelToken stop;
  stop.cancel();
  const std::string stopped = "Search stopped: a newer search took its place";
  EXPECT_EQ(search_moments(pool(), seen_, "note", {}, {}, {}, {}, &stop).error(), stopped);
  EXPECT_EQ(brisel_core::home::count_moments(pool(), seen_, "note", {}, {}, {}, {}, &stop).error(), stopped);
  EXPECT_EQ(search_moments(pool(), seen_, "note", {}, {}, {}, {})->size(), 1u) << "a search of its own is not stopped";
}

TEST_F(Moments, BlankQueriesAndFailures) {
  pool().close();
  // Nothing is read for a blank query, so a closed database does not matter.
  for (std::string_view blank : {"", "   ", "\t\n"}) EXPECT_TRUE(search_moments(pool(), seen_, blank, {}, {}, {}, {})->empty());
  const auto failed = search_moments(pool(), seen_, "x", {}, {}, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Search failed: ")) << failed.error();
}

}  // namespace
