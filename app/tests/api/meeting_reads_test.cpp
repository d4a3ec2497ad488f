// The meeting list, one meeting's details and metadata, paging a meeting's lines and searching
// all lines.
#include "api/api_fixture.h"

namespace app_lib::api::test {
namespace {

// Drives the read commands through call() and compares whole JSON replies. Rows come from raw SQL
// where the exact stored text matters, and from save() where the usual save path will do. A
// success answers the bare value, while a refusal answers a two-element array of "err" and a
// message, which is why replies are checked for their shape before fields are read. The paging and
// search tests are tables of cases run in a loop, with SCOPED_TRACE naming the case that failed.
TEST_F(ApiApp, ListsNewestFirstAndAnswersDetailsAndMetadata) {
  EXPECT_EQ(call("api_get_meetings"), json::array());
  exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m-old', 'Old', '2026-01-01T10:00:00+00:00', '2026-01-01T10:00:00.012+00:00')");
  // The stored fraction .0125 needs more than three digits, so it comes back padded to six as
  // .012500. The .012 of m-old stays at three digits, and whole seconds carry no fraction.
  exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES ('m-new', 'New', '2026-01-01T10:00:01.0125+00:00', "
       "'2026-01-01T10:00:01+00:00', '/x/y')");
  exec("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('s1', 'Alice', '2026-01-01T10:00:00+00:00', '2026-01-01T10:00:00+00:00')");
  // t1 has a speaker but no start time, and t2 a start time but no speaker, so the reply must
  // leave out absent fields rather than send null.
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, speaker_id) VALUES ('t1', 'm-old', 'hi', '00:01', 's1')");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES ('t2', 'm-old', 'yo', '00:02', 2.5)");

  // JSON arrays compare in order, so this also checks that m-new comes first although it was
  // inserted last. The authToken argument must not change the answer.
  EXPECT_EQ(call("api_get_meetings", {{"authToken", "x"}}),
            json::parse(R"([{"id":"m-new","title":"New","createdAt":"2026-01-01T10:00:01.012500+00:00"},
                            {"id":"m-old","title":"Old","createdAt":"2026-01-01T10:00:00+00:00"}])"));

  auto details = call("api_get_meeting", {{"meetingId", "m-old"}});
  EXPECT_EQ(details["updated_at"], "2026-01-01T10:00:00.012+00:00");
  json lines = details["transcripts"];
  // Sorting by id keeps the order of the lines out of this check.
  std::sort(lines.begin(), lines.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
  EXPECT_EQ(lines, json::parse(R"([{"id":"t1","text":"hi","timestamp":"00:01","speaker_id":"s1","speaker_name":"Alice"},
                                   {"id":"t2","text":"yo","timestamp":"00:02","audio_start_time":2.5}])"));

  EXPECT_EQ(call("api_get_meeting_metadata", {{"meetingId", "m-new"}}),
            json::parse(R"({"id":"m-new","title":"New","created_at":"2026-01-01T10:00:01.012500+00:00",
                            "updated_at":"2026-01-01T10:00:01+00:00","folder_path":"/x/y"})"));
  EXPECT_FALSE(call("api_get_meeting_metadata", {{"meetingId", "m-old"}}).contains("folder_path"));

  const std::pair<const char*, const char*> errors[] = {
      {"api_get_meeting", "Failed to retrieve meeting: encountered unexpected or invalid data: meeting_id cannot be empty"},
      {"api_get_meeting_metadata", "Failed to retrieve meeting metadata: encountered unexpected or invalid data: meeting_id cannot be empty"},
  };
  // An id of spaces counts as empty, but a real id is not trimmed for the lookup: "m-old " with
  // its trailing space is not found although m-old exists.
  for (auto [command, error] : errors) {
    EXPECT_EQ(call(command, {{"meetingId", "   "}}), json({"err", error}));
    EXPECT_EQ(call(command, {{"meetingId", "m-old "}}), json({"err", "Meeting not found: m-old "}));
  }
}

TEST_F(ApiApp, PagesLinesInTimeOrder) {
  json lines = json::array();
  // Lines are saved last to first, so a page in insertion order would fail.
  for (int i = 24; i >= 0; --i) lines.push_back(line("line " + std::to_string(i), i));
  const std::string id = save("Paged", lines);
  // Written by SQL to leave audio_start_time NULL, which SQLite sorts before every number in
  // ascending order.
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('untimed', ?, 'no time', '')", {id});
  struct Case {
    std::int64_t limit, offset;
    std::size_t size;
    const char* first;
    bool has_more;
  };
  // 26 lines: the untimed one first, then line 0 .. line 24.
  const Case cases[] = {
      {10, 0, 10, "no time", true}, {10, 20, 6, "line 19", false}, {10, 30, 0, nullptr, false},
      {0, 5, 0, nullptr, true},     {-1, 24, 2, "line 23", false}, {3, -5, 3, "no time", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.offset));
    auto page = call("api_get_meeting_transcripts", {{"meetingId", id}, {"limit", c.limit}, {"offset", c.offset}});
    ASSERT_TRUE(page.is_object()) << page.dump();
    EXPECT_EQ(page["total_count"], 26);
    EXPECT_EQ(page["has_more"], c.has_more);
    ASSERT_EQ(page["transcripts"].size(), c.size);
    if (c.first) {
      EXPECT_EQ(page["transcripts"][0]["text"], c.first);
    }
  }
  // Adding anything to this offset would overflow a signed 64-bit integer, so has_more must come
  // out false without such a sum.
  auto huge = call("api_get_meeting_transcripts", {{"meetingId", id}, {"limit", 1}, {"offset", INT64_MAX}});
  EXPECT_EQ(huge["has_more"], false);
  // An unknown meeting is an empty page, not an error; only a blank id is refused.
  EXPECT_EQ(call("api_get_meeting_transcripts", {{"meetingId", "nope"}, {"limit", 10}, {"offset", 0}}),
            json::parse(R"({"transcripts":[],"total_count":0,"has_more":false})"));
  EXPECT_EQ(call("api_get_meeting_transcripts", {{"meetingId", " "}, {"limit", 10}, {"offset", 0}}),
            json({"err", "Failed to retrieve transcripts: encountered unexpected or invalid data: meeting_id cannot be empty"}));
}

TEST_F(ApiApp, SearchMatchesTextLiterallyIgnoringCase) {
  // The third line is a decoy: as LIKE wildcards, the underscore in "a_c" would match "abc" and
  // "50%" would match "50 percent".
  const std::string a = save("Budget talk", json::array({line("The BUDGET is due", 0, "00:01"), line("budget again", 1, "00:02"),
                                                          line("abc and 50 percent", 2, "00:03")}));
  const std::string b = save("Other", json::array({line("a_c literally, 50% off, back\\slash", 0, "00:09")}));
  // Each line of both meetings has its own timestamp, so timestamps alone identify the hits. They
  // must be listed in ascending order, because the found ones are sorted before comparing.
  struct Case {
    const char* query;
    std::vector<std::string> timestamps;
  };
  const Case cases[] = {
      {"Budget", {"00:01", "00:02"}},
      {"a_c", {"00:09"}},       // not "abc"
      {"50%", {"00:09"}},       // not "50 percent"
      {"%", {"00:09"}},         // only the line with a percent sign
      {"k\\s", {"00:09"}},      // the escape character itself
      {"", {}},
      {"   ", {}},
      {"nothing here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = call("api_search_transcripts", {{"query", c.query}})["results"];
    ASSERT_TRUE(hits.is_array()) << hits.dump();
    std::vector<std::string> found;
    for (const auto& hit : hits) found.push_back(hit["timestamp"]);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.timestamps);
  }
  auto hits = call("api_search_transcripts", {{"query", "budget"}})["results"];
  ASSERT_EQ(hits.size(), 2u);
  // The id of a hit is that of its meeting, not of the matching line.
  EXPECT_EQ(hits[0]["id"], a);
  EXPECT_EQ(hits[0]["title"], "Budget talk");
  EXPECT_TRUE(hits[0].contains("matchContext"));
  // A line this short comes back whole as its context.
  EXPECT_EQ(call("api_search_transcripts", {{"query", "a_c"}})["results"][0]["matchContext"], "a_c literally, 50% off, back\\slash");
  EXPECT_EQ(call("api_search_transcripts", {{"query", "a_c"}})["results"][0]["id"], b);
}

// A common word answers a page with the count of all, never every line at once; the page is read
// before the count.
TEST_F(ApiApp, SearchAnswersAPageWithTheCountOfAll) {
  json lines = json::array();
  // The seconds run from 10 to 59 and then start over (i = 50 gives 10 again), so they keep two
  // digits.
  for (int i = 0; i < 130; ++i) lines.push_back(line("the budget line " + std::to_string(i), i, "00:" + std::to_string(10 + i % 50)));
  save("Long budget talk", lines);
  struct Case {
    json args;
    std::size_t size;
    bool has_more;
  };
  // With no limit given a page holds 100 lines. Offset 100 with limit 50 leaves 130 - 100 = 30, so
  // nothing follows.
  const Case cases[] = {
      {{{"query", "budget"}}, 100, true},
      {{{"query", "budget"}, {"limit", 50}, {"offset", 100}}, 30, false},
      {{{"query", "budget"}, {"limit", 10}, {"offset", 200}}, 0, false},
      {{{"query", "budget"}, {"limit", 10}, {"offset", INT64_MAX}}, 0, false},
      // A first page that holds every match is its own count; one of no lines still counts.
      {{{"query", "budget"}, {"limit", 200}}, 130, false},
      {{{"query", "budget"}, {"limit", -1}}, 130, false},
      {{{"query", "budget"}, {"limit", 0}}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const json page = call("api_search_transcripts", c.args);
    // The total stays 130 even for a page past the end, where the page itself tells nothing about
    // the count.
    EXPECT_EQ(page["total_count"], 130);
    EXPECT_EQ(page["results"].size(), c.size);
    EXPECT_EQ(page["has_more"], c.has_more);
  }
}

}  // namespace
}  // namespace app_lib::api::test
