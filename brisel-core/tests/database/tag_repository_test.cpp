// Tags, the vocabulary list, the correction overlay's rows and the webhooks an event reaches.

#include "database/repositories/tag.h"

#include <gtest/gtest.h>

#include "database/repositories/dictionary.h"
#include "database/repositories/transcript_edit.h"
#include "database/repositories/webhooks.h"
#include "row_fixture.h"

namespace {
namespace tag_repository_test {

using namespace brisel_core::database;
using namespace repositories::tag;
using repositories::dictionary::DictionaryRepository;
using repositories::dictionary::normalize_term;
using repositories::transcript_edit::TranscriptEditsRepository;
using repositories::webhooks::WebhooksRepository;
using row_test::ok;

// A fixture that puts meeting-1 in the database before every test and offers two one-value
// readers, count and meeting_tag. The readers go straight to the tables with SQL, so a test can
// compare what a repository returned with what was really written.
class TagRepository : public row_test::RowFixture {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base version, so it has to be called by hand, and before
    // add_meeting writes anything.
    RowFixture::SetUp();
    add_meeting("meeting-1");
  }
  // The query has to name its result column n. The unary plus turns the captureless lambda into a
  // plain function pointer.
  std::int64_t count(std::string_view sql) {
    return ok(read_one<std::int64_t>(sql, {}, +[](const Row& r) { return r.integer("n"); }));
  }
  // A NULL tag comes back as nullopt, which keeps a cleared tag apart from one stored as an empty
  // string.
  std::optional<std::string> meeting_tag() {
    return ok(read_one<std::optional<std::string>>("SELECT tag FROM meetings WHERE id = 'meeting-1'", {},
                                                   +[](const Row& r) { return r.optional_text("tag"); }));
  }
};

TEST_F(TagRepository, EnsureTrimsAndKeepsTheFirstSpelling) {
  const auto first = TagsRepository::ensure(pool(), "  Client Work \t");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->name, "Client Work");
  // Lookup ignores letter case, so this finds the first row and returns its spelling instead of
  // adding a second tag.
  const auto again = TagsRepository::ensure(pool(), "client WORK");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "Client Work");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM tags"), 1);
  EXPECT_EQ(ok(TagsRepository::get(pool(), " CLIENT work "))->name, "Client Work");
  EXPECT_EQ(ok(TagsRepository::get(pool(), "other")), std::nullopt);

  // A name that is blank once trimmed is refused before any row is written; the count after the
  // loop is still 1.
  for (std::string_view blank : {"", "   ", "\n"}) {
    const auto refused = TagsRepository::ensure(pool(), blank);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "A tag needs a name");
  }
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM tags"), 1);
}

TEST_F(TagRepository, SettingAndClearingAMeetingsTag) {
  const auto set = TagsRepository::set_meeting_tag(pool(), "meeting-1", std::string("Sales"));
  ASSERT_TRUE(set);
  // Two layers to open: the outer result tells whether the call worked, the inner optional whether
  // the meeting now has a tag.
  EXPECT_EQ((*set)->name, "Sales");
  EXPECT_EQ(meeting_tag(), "Sales");
  // No value and a value of only spaces both mean "clear the tag"; neither is an error.
  for (std::optional<std::string> clear : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    // The tag is put back with SQL before each round, otherwise the second round would have
    // nothing to clear and would pass regardless.
    run("UPDATE meetings SET tag = 'Sales'");
    const auto cleared = TagsRepository::set_meeting_tag(pool(), "meeting-1", clear);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(*cleared, std::nullopt);
    EXPECT_EQ(meeting_tag(), std::nullopt);
  }
  // A meeting that is not there fails after the tag was made; the tag stays.
  const auto missing = TagsRepository::set_meeting_tag(pool(), "meeting-none", std::string("Fresh"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(ok(TagsRepository::get(pool(), "fresh"))->name, "Fresh");
}

TEST_F(TagRepository, ErrorTexts) {
  EXPECT_EQ(TagError::name_taken("Sales").display(), "There is already a tag called \"Sales\"");
  EXPECT_EQ(TagError::not_found().display(), "Tag not found");
  // Closing the pool makes the next call fail in the database layer. It stays last in the test
  // because nothing can be read afterwards.
  pool().close();
  // A database failure shows the SQL layer's text alone.
  EXPECT_EQ(TagsRepository::ensure(pool(), "x").error().display(), "attempted to acquire a connection on a closed pool");
}

TEST_F(TagRepository, VocabularyTermsAndTheirLimits) {
  struct Case {
    std::string term;
    std::string stored;  // or the error text
  };
  // 80 characters but 160 bytes. It is accepted below, so the limit counts characters.
  const std::string accented80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "\xc3\xa9";  // é, two bytes each
    return s;
  }();
  // The limit is inclusive: 80 passes and 81 fails. Spaces at the ends are dropped and inner runs
  // shrink to one, so "  abcd   efgh  " is stored as "abcd efgh".
  const std::vector<Case> cases = {
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), "A vocabulary entry can be at most 80 characters"},
      {accented80, accented80},
      {"   \t ", "Type a word or name to add"},
      {"  abcd   efgh  ", "abcd efgh"},
  };
  for (const auto& c : cases) {
    const auto normalized = normalize_term(c.term);
    EXPECT_EQ(normalized ? *normalized : normalized.error().display(), c.stored) << c.term;
  }
  EXPECT_EQ(repositories::dictionary::CreateTermError::database(DbError::pool_timed_out()).display(),
            "Failed to add the word: pool timed out while waiting for an open connection");

  // v2 leads with frequency 5. v3 and v1 share frequency 2, and v3, last seen on 5 July against 2
  // July, comes before v1. The rows go in as v1, v2, v3, so a list in insertion order would fail.
  exec("INSERT INTO dictionary (id, term, source, frequency, first_seen, last_seen) VALUES "
       "('v1', 'Ørsted', 'user', 2, '2026-07-01T00:00:00+00:00', '2026-07-02T00:00:00+00:00'),"
       "('v2', 'Brisel', 'user', 5, '2026-07-01T00:00:00+00:00', '2026-07-01T00:00:00+00:00'),"
       "('v3', 'Tolmar', 'learned', 2, '2026-07-01T00:00:00+00:00', '2026-07-05T00:00:00+00:00')");
  std::vector<std::string> order;
  for (const auto& e : ok(DictionaryRepository::list_all(pool()))) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"v2", "v3", "v1"}));
}

TEST_F(TagRepository, CorrectionsOfAMeetingOldestFirst) {
  // The 10:05 correction is inserted before the 10:00 one, so rows returned as inserted would come
  // out in the wrong order.
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t1', 'meeting-1', 'a', '0'), ('t2', 'meeting-1', 'b', '0');"
       "INSERT INTO transcript_edits (meeting_id, line_id, text, created_at) VALUES "
       "('meeting-1', 't2', 'B', '2026-07-20T10:05:00+00:00'), ('meeting-1', 't1', 'A', '2026-07-20T10:00:00+00:00')");
  const auto edits = ok(TranscriptEditsRepository::list_for_meeting(pool(), "meeting-1"));
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].line_id, "t1");
  EXPECT_EQ(edits[1].line_id, "t2");
  EXPECT_TRUE(ok(TranscriptEditsRepository::list_for_meeting(pool(), "meeting-2")).empty());
}

TEST_F(TagRepository, WebhooksAnEventReaches) {
  struct Hook {
    const char* id;
    const char* event_types;
    int enabled;
    bool reached;
  };
  // The stored text must be a JSON array of strings holding the exact event name, letter case
  // included. Text that is not JSON, or an array with a number in it, reaches nothing, yet does
  // not make the whole lookup fail.
  const std::vector<Hook> hooks = {
      {"exact", R"(["outcome.created"])", 1, true},
      {"among-others", R"(["transcription.completed","outcome.created"])", 1, true},
      {"other-event", R"(["outcome.updated"])", 1, false},
      {"upper-case", R"(["Outcome.Created"])", 1, false},
      {"bare-text", "outcome.created", 1, false},
      {"with-a-number", R"(["outcome.created",5])", 1, false},
      {"empty", "[]", 1, false},
      {"disabled", R"(["outcome.created"])", 0, false},
  };
  for (const auto& h : hooks) {
    // Every row starts with its secret in the column, "whsec-" plus its id, whether or not the
    // event will reach it.
    run("INSERT INTO webhooks (id, url, secret, event_types, enabled, created_at, updated_at) "
        "VALUES (?, 'http://127.0.0.1/h', ?, ?, ?, '2026-07-20T10:00:00+00:00', '2026-07-20T10:00:00+00:00')",
        {h.id, std::string("whsec-") + h.id, h.event_types, h.enabled});
  }
  brisel_core::secrets::MemorySecretStore secrets;
  // "exact" now has a secret in both places; the expected list below shows that the store's one
  // wins.
  ASSERT_TRUE(secrets.set("webhooks/exact/secret", "from-the-store"));
  std::vector<std::string> reached;
  for (const auto& w : ok(WebhooksRepository::find_enabled_for_event(pool(), secrets, "outcome.created"))) {
    reached.push_back(w.id + "=" + w.secret);
  }
  // Sorted so that the check does not depend on the order in which the webhooks come back.
  std::sort(reached.begin(), reached.end());
  EXPECT_EQ(reached, (std::vector<std::string>{"among-others=whsec-among-others", "exact=from-the-store"}));
  // The secret an older version kept in the row moved into the store.
  EXPECT_EQ(secrets.entries().at("webhooks/among-others/secret"), "whsec-among-others");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM webhooks WHERE id = 'among-others' AND secret = ''"), 1);
  // A webhook the event did not reach keeps its secret in the column: the lookup moves only those
  // it returns.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM webhooks WHERE id = 'other-event' AND secret = 'whsec-other-event'"), 1);

  // With the store down, a lookup that matches webhooks fails as a whole. One that matches none
  // needs no secret and still gives an empty list.
  secrets.set_unavailable("no secret service");
  EXPECT_EQ(WebhooksRepository::find_enabled_for_event(pool(), secrets, "outcome.created").error().display(), "no secret service");
  EXPECT_TRUE(ok(WebhooksRepository::find_enabled_for_event(pool(), secrets, "nothing.listens")).empty());
}

}  // namespace tag_repository_test
}  // namespace
