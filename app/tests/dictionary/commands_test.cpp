// The vocabulary commands and the line suggestions through the real dispatcher, on a real
// database in a scratch data folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "database/manager.h"
#include "dictionary/commands.h"
#include "database/state.h"
#include "support/command_harness.h"

namespace {

using nlohmann::json;

// Runs each test against its own harness with an open database. Tests act through call() and its
// short forms add() and terms(), and use exec() to set up rows or damage that the commands
// themselves would not produce.
class DictionaryCommands : public ::testing::Test {
 protected:
  app_lib::test_support::CommandHarness h{app_lib::dictionary::commands::register_commands};

  void SetUp() override {
    // A fatal failure here keeps the test body from running, so pool() is not reached without an
    // open database.
    ASSERT_TRUE(h.open_database());
  }

  brisel_core::database::Pool& pool() { return *h.app().state().get<app_lib::state::AppState>()->pool(); }

  void exec(std::string_view sql, std::initializer_list<brisel_core::database::Value> values = {}) {
    auto conn = pool().acquire();
    // ASSERT leaves only this helper, not the test that called it: after failed SQL the test is
    // marked as failed but goes on.
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(sql, values);
    ASSERT_TRUE(done) << done.error().display();
  }

  // The answer as the pages see it: the value, or ["err", text].
  json call(std::string_view name, json args = json::object()) {
    auto reply = h.call(name, std::move(args));
    // Errors become a two-element array, while a stored term is an object and a finished rename or
    // removal is null, so is_array() tells a refusal apart for those commands.
    return reply ? *reply : json{"err", reply.error()};
  }
  json add(std::string term) { return call("api_create_dictionary_term", {{"term", std::move(term)}}); }
  std::vector<std::string> terms() {
    std::vector<std::string> out;
    // An error answer holds plain strings, and looking up "term" in a string throws, so a failed
    // listing cannot pass for an empty one.
    for (const auto& e : call("list_dictionary_terms")) out.push_back(e["term"]);
    return out;
  }
};

TEST(DictionaryCommandsWithoutDatabase, EveryCommandWaitsForTheDatabase) {
  // Built without the fixture, whose SetUp would open the database.
  app_lib::test_support::CommandHarness h{app_lib::dictionary::commands::register_commands};
  // The arguments are filled in for each command, so that the error checked below comes from the
  // missing database and not from a missing field.
  const std::vector<std::pair<std::string, json>> calls = {
      {"list_dictionary_terms", json::object()},
      {"api_create_dictionary_term", {{"term", "Anna"}}},
      {"update_dictionary_term", {{"id", "dict-1"}, {"newTerm", "Anna"}}},
      {"delete_dictionary_term", {{"id", "dict-1"}}},
      {"api_line_suggestions", {{"meetingId", "m"}, {"lineId", "l"}}},
  };
  for (const auto& [name, args] : calls) {
    auto reply = h.call(name, args);
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), "Database not initialized") << name;
  }
}

TEST_F(DictionaryCommands, AddingATerm) {
  const std::string eighty(80, 'a');
  std::string multibyte;
  for (int i = 0; i < 80; ++i) multibyte += "æ";
  struct Case {
    std::string term;
    json expected;  // the stored term, or ["err", text]
  };
  // The limit counts characters, not bytes: 80 times "æ" is 160 bytes and is accepted, one
  // character more is refused. White space is trimmed at the ends and inner runs shrink to one
  // space; the no-break space counts as white space, so the last term is empty.
  const std::vector<Case> cases = {
      {"  New   York\t", "New York"},
      {multibyte, multibyte},
      {multibyte + "ø", json{"err", "A vocabulary entry can be at most 80 characters"}},
      {eighty + "b", json{"err", "A vocabulary entry can be at most 80 characters"}},
      {" \t\u00a0\n", json{"err", "Type a word or name to add"}},
  };
  for (const auto& c : cases) {
    const json reply = add(c.term);
    if (c.expected.is_array()) {
      EXPECT_EQ(reply, c.expected) << c.term;
    } else {
      EXPECT_EQ(reply["term"], c.expected) << c.term;
      EXPECT_EQ(reply["source"], "manual");
      EXPECT_EQ(reply["frequency"], 1);
      EXPECT_EQ(reply["first_seen"], reply["last_seen"]);
      EXPECT_TRUE(reply["misheard"].is_null());
      EXPECT_EQ(reply["id"].get<std::string>().rfind("dict-", 0), 0u);
      EXPECT_EQ(reply["last_seen"].get<std::string>().back(), 'Z');
    }
  }

  // A term that differs only in letter case answers the entry that holds it, unchanged, in ASCII
  // and beyond it (the table itself only folds ASCII).
  exec("UPDATE dictionary SET frequency = 3 WHERE term = 'New York'");
  // The 3 set by hand shows that the entry is left alone: a counted use would give 4, a new row 1.
  const json again = add("new YORK");
  EXPECT_EQ(again["term"], "New York");
  EXPECT_EQ(again["frequency"], 3);
  // "æ" is two bytes in UTF-8, so substr(2) drops exactly the first letter and the capital takes
  // its place, keeping the length at 80.
  const json upper = add(std::string("Æ") + multibyte.substr(2));
  EXPECT_EQ(upper["term"], multibyte);
  EXPECT_EQ(terms().size(), 2u);
}

TEST_F(DictionaryCommands, TwoAddsOfOneTermAtOnceGiveOneRow) {
  for (int round = 0; round < 5; ++round) {
    const std::string term = "Zara" + std::to_string(round);
    // Each round uses a new term, so both threads start with no row to find and can race to insert
    // it.
    auto first = std::async(std::launch::async, [&] { return add(term); });
    auto second = std::async(std::launch::async, [&] { return add(term); });
    const json a = first.get(), b = second.get();
    // An object means success: the add that comes second must answer the row of the first, not an
    // error about a duplicate.
    ASSERT_TRUE(a.is_object()) << a.dump();
    ASSERT_TRUE(b.is_object()) << b.dump();
    EXPECT_EQ(a["id"], b["id"]);
  }
  EXPECT_EQ(terms().size(), 5u);
}

TEST_F(DictionaryCommands, RenamingRemovingAndListing) {
  const std::string anna = add("Anna")["id"], bo = add("Bo")["id"];
  exec("INSERT INTO dictionary (id, term, source, frequency, first_seen, last_seen) VALUES ('dict-x', 'Xu', 'correction', 1, "
       "'2020-01-01T00:00:00+00:00', '2030-01-01T00:00:00+00:00')");
  // Bo leads by frequency, 4 against 1. Xu and Anna are level at 1, so the 2030 date of Xu's last
  // use decides between them.
  exec("UPDATE dictionary SET frequency = 4 WHERE id = ?", {bo});
  // Highest frequency first; between equal frequencies the latest use first.
  EXPECT_EQ(terms(), (std::vector<std::string>{"Bo", "Xu", "Anna"}));

  // Unlike an add, a rename onto a term that another row holds in different case is an error, and
  // the database's own UNIQUE message reaches the caller.
  const json refused = call("update_dictionary_term", {{"id", anna}, {"newTerm", "BO"}});
  ASSERT_TRUE(refused.is_array());
  EXPECT_NE(refused[1].get<std::string>().find("UNIQUE"), std::string::npos) << refused.dump();
  // A rename stores the text as typed: the outer and double spaces that an add would remove are
  // still there in the listing below.
  EXPECT_EQ(call("update_dictionary_term", {{"id", anna}, {"newTerm", " Anna  K "}}), nullptr);
  // An unknown id is no error for a rename, nor for the removal further down; both answer null and
  // change no row.
  EXPECT_EQ(call("update_dictionary_term", {{"id", "dict-none"}, {"newTerm", "Q"}}), nullptr);
  EXPECT_EQ(terms(), (std::vector<std::string>{"Bo", "Xu", " Anna  K "}));

  EXPECT_EQ(call("delete_dictionary_term", {{"id", "dict-x"}}), nullptr);
  EXPECT_EQ(call("delete_dictionary_term", {{"id", "dict-none"}}), nullptr);
  EXPECT_EQ(terms(), (std::vector<std::string>{"Bo", " Anna  K "}));
}

TEST_F(DictionaryCommands, ControlCharactersAreRefusedOnAddAndRename) {
  // A NUL cuts the recognition prompt where it stands, and other control characters are nothing a
  // speaker says; the white space the add splits at (tab, line feed, ...) is not refused.
  const json refused{"err", "A vocabulary entry cannot contain control characters"};
  const std::string id = add("Anna")["id"];
  // The explicit length 5 keeps the NUL and the letters after it; built from the bare literal, the
  // string would end at "An".
  const std::vector<std::string> controls = {std::string("An\0na", 5), "An\x01na", "Anna\x1b[31m", "\x1f", std::string(1, '\0')};
  for (const auto& term : controls) {
    EXPECT_EQ(add(term), refused) << testing::PrintToString(term);
    EXPECT_EQ(call("update_dictionary_term", {{"id", id}, {"newTerm", term}}), refused) << testing::PrintToString(term);
  }
  EXPECT_EQ(terms(), (std::vector<std::string>{"Anna"}));

  EXPECT_EQ(add("Bo\tK\r\n")["term"], "Bo K");
  EXPECT_EQ(call("update_dictionary_term", {{"id", id}, {"newTerm", "Anna\tK\n"}}), nullptr);
  EXPECT_EQ(call("update_dictionary_term", {{"id", id}, {"newTerm", "Anna\x7f"}}), nullptr) << "DEL is not a C0 control character";
  // The renames changed Anna's row in place, so "Bo K" is the only row added.
  EXPECT_EQ(terms().size(), 2u);
}

TEST_F(DictionaryCommands, LineSuggestionsAndTheirFailure) {
  exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'Weekly', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, confidence, uncertain_word) VALUES "
       "('t1', 'm1', 'we met jon', '00:00', 0.4, 'jon')");
  exec("INSERT INTO speakers (id, display_name, created_at, updated_at) VALUES ('s1', 'John Smith', 'x', 'x')");
  add("New York");
  // "John" is offered from the speaker's display name "John Smith"; the vocabulary's "New York" is
  // not offered for "jon".
  EXPECT_EQ(call("api_line_suggestions", {{"meetingId", "m1"}, {"lineId", "t1"}}), (json{{"heard", "jon"}, {"options", {"John"}}}));
  // The line exists but belongs to m1, so asking under another meeting finds no heard word and no
  // options, and this is not an error.
  EXPECT_EQ(call("api_line_suggestions", {{"meetingId", "m2"}, {"lineId", "t1"}}), (json{{"heard", nullptr}, {"options", json::array()}}));

  // Any failed read answers no partial list.
  exec("DROP TABLE meeting_consent");
  // The same call succeeded above; with one table gone, the whole answer is an error, although the
  // line and the speaker can still be read.
  const json failed = call("api_line_suggestions", {{"meetingId", "m1"}, {"lineId", "t1"}});
  ASSERT_TRUE(failed.is_array()) << failed.dump();
  EXPECT_EQ(failed[1].get<std::string>().rfind("Failed to look for alternatives: ", 0), 0u) << failed.dump();
  EXPECT_NE(failed[1].get<std::string>().find("no such table"), std::string::npos) << failed.dump();
}

}  // namespace
