/*
 * Checks the layer that turns plain functions and lambdas into named commands called with JSON.
 * Most tests hand CommandHarness a callback that fills a CommandTable, send a body through h.call
 * and compare the whole Reply, so success values and error texts are both pinned. Arguments are
 * matched to handler parameters by position, while managed state, the app handle and the responder
 * are supplied by the kit. State has to be managed before a command that asks for it can run. The
 * last tests work on a bare CommandTable, where mistakes surface as exceptions at registration
 * rather than as replies.
 */
#include "ipc/command_kit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "ipc/command_table.h"
#include "ipc/register_all.h"
#include "support/command_harness.h"

namespace {
namespace command_kit_test {

using namespace app_lib;
using nlohmann::json;
using test_support::CommandHarness;

// A record with its own JSON form, as modules declare theirs.
struct Note {
  std::string meeting_id;
  std::string text;
  std::optional<std::uint32_t> limit;
};
// An empty limit is written as null instead of being left out, so replies for a missing limit
// still carry the member.
void to_json(json& j, const Note& n) { j = json{{"meeting_id", n.meeting_id}, {"text", n.text}, {"limit", n.limit ? json(*n.limit) : json()}}; }

struct Range {
  int from = 0;
  int to = 0;
};
// Both members are required: at() throws when one is missing, and the kit turns that into an
// "invalid args" reply.
void from_json(const json& j, Range& r) {
  j.at("from").get_to(r.from);
  j.at("to").get_to(r.to);
}

// The type's qualified name is part of an expected error text below, so renaming it or moving it
// to another namespace changes that text.
struct Database {
  int rows = 3;
};

// The text "refuse" triggers the function's own error, which must reach the caller as it is,
// without the "invalid args" prefix.
std::expected<Note, std::string> add_note(std::string meeting_id, std::string text, std::optional<std::uint32_t> limit) {
  if (text == "refuse") return std::unexpected(std::string("Failed to add note: refused"));
  return Note{std::move(meeting_id), std::move(text), limit};
}

TEST(CommandKit, KeysAreReadInCamelCase) {
  // An underscore between letters goes and the next letter is raised, so a_b_c gives aBC; a
  // leading underscore stays, and a key already in camel case is unchanged.
  for (const auto& [key, camel] : std::vector<std::pair<std::string, std::string>>{
           {"meeting_id", "meetingId"}, {"text", "text"}, {"filePath", "filePath"}, {"a_b_c", "aBC"}, {"_x", "_x"}}) {
    EXPECT_EQ(ipc::camel_case_key(key), camel) << key;
  }
}

TEST(CommandKit, TypedParametersAreReadInOrderAndResultsUseTheirOwnForm) {
  CommandHarness h([](ipc::CommandTable& t) {
    // The names pair with add_note's parameters by position, so their order must follow its
    // signature.
    t.add(ipc::command("api_add_session_note", ipc::Mode::Async, ipc::Area::SessionPage, add_note, "meeting_id", "text", "limit"));
  });
  struct Case {
    const char* why;
    json args;
    ipc::Reply reply;
  };
  const std::vector<Case> cases = {
      {"snake_case key is not read", {{"meeting_id", 1}, {"text", 2}},
       ipc::fail("invalid args `meetingId` for command `api_add_session_note`: command api_add_session_note missing required key meetingId")},
      {"only the first failure is reported", {{"meetingId", "m"}, {"text", 2}, {"limit", "x"}},
       ipc::fail("invalid args `text` for command `api_add_session_note`: invalid type: integer `2`, expected a string")},
      {"an optional argument of the wrong range", {{"meetingId", "m"}, {"text", "t"}, {"limit", -1}},
       ipc::fail("invalid args `limit` for command `api_add_session_note`: invalid value: integer `-1`, expected u32")},
      {"null is absent", {{"meetingId", "m"}, {"text", "t"}, {"limit", nullptr}}, json{{"meeting_id", "m"}, {"text", "t"}, {"limit", nullptr}}},
      {"unknown members are ignored", {{"meetingId", "m"}, {"text", "t"}, {"limit", 7}, {"extra", true}},
       json{{"meeting_id", "m"}, {"text", "t"}, {"limit", 7}}},
      {"the command's own error", {{"meetingId", "m"}, {"text", "refuse"}}, ipc::fail("Failed to add note: refused")},
      {"an array body has no members", json::array({"m", "t"}),
       ipc::fail("invalid args `meetingId` for command `api_add_session_note`: command api_add_session_note missing required key meetingId")},
  };
  for (const auto& c : cases) EXPECT_EQ(h.call("api_add_session_note", c.args), c.reply) << c.why;
  // The table tells which keys a command reads.
  EXPECT_EQ(h.table().find("api_add_session_note")->keys, (std::vector<std::string>{"meetingId", "text", "limit"}));
}

TEST(CommandKit, StateHandleRecordsAndRawHandlers) {
  CommandHarness h([](ipc::CommandTable& t) {
    // Three parameters but one key: "range" belongs to the third, as the first two are not read
    // from the body.
    t.add(ipc::command("api_get_meetings", ipc::Mode::Async, ipc::Area::MeetingData,
                       [](ipc::State<Database> db, shell::AppHandle& app, Range range) {
                         app.emit("read", db->rows);
                         return range.to - range.from;
                       },
                       "range"));
    t.add(ipc::command("api_get_meeting", ipc::Mode::Async, ipc::Area::MeetingData, [](ipc::Args& args) -> ipc::Reply {
      return json(args.request().window_label);
    }));
    t.add(ipc::command("open_models_folder", ipc::Mode::Async, ipc::Area::Transcription, [] {}));
  });
  // The arguments are valid here, so the refusal can come only from the state that is not yet
  // managed.
  auto missing = h.call("api_get_meetings", {{"range", {{"from", 1}, {"to", 5}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "state `(anonymous namespace)::command_kit_test::Database` for command `api_get_meetings` is not managed: it is not available yet");
  EXPECT_TRUE(h.events().empty()) << "the command did not run";

  // The same call now succeeds: 5 - 1 = 4 is the reply, and the default 3 rows are the event's
  // payload.
  ASSERT_TRUE(h.app().state().manage(std::make_shared<Database>()));
  EXPECT_EQ(h.call("api_get_meetings", {{"range", {{"from", 1}, {"to", 5}}}}), ipc::Reply(4));
  EXPECT_EQ(h.wait_for_event("read")->payload, json(3));
  auto shape = h.call("api_get_meetings", {{"range", {{"from", 1}}}});
  ASSERT_FALSE(shape);
  EXPECT_TRUE(shape.error().get<std::string>().starts_with("invalid args `range` for command `api_get_meetings`: ")) << shape.error();

  EXPECT_EQ(h.call("api_get_meeting"), ipc::Reply(json("main")));
  EXPECT_EQ(h.table().find("api_get_meetings")->keys, std::vector<std::string>{"range"}) << "states and the handle take no key";
  EXPECT_TRUE(h.table().find("api_get_meeting")->keys.empty()) << "a handler that reads the request itself";
  // A handler without parameters accepts a body that is not an object, and its void result is
  // answered as null.
  EXPECT_EQ(h.call("open_models_folder", json("anything")), ipc::Reply(nullptr));
  EXPECT_EQ(h.call("api_ask"), ipc::fail("Command api_ask is not available in this version yet"));
}

TEST(CommandKit, ACommandThatTakesTheResponderAnswersLaterFromAnotherThread) {
  // The mutex guards parked, which the handler fills and the answering thread reads. Both are
  // declared before the harness, so they outlive the handler that captures them by reference.
  std::mutex mutex;
  std::vector<ipc::Responder> parked;
  CommandHarness h([&](ipc::CommandTable& t) {
    t.add(ipc::command("api_erasure_apply", ipc::Mode::Async, ipc::Area::Privacy,
                       [&](std::string query, std::string, ipc::Responder answer) {
                         if (query == "now") return answer.respond(json("answered at once"));
                         std::lock_guard lock(mutex);
                         // Moving the responder out keeps the request open after the handler
                         // returns.
                         parked.push_back(std::move(answer));  // returns without answering
                       },
                       "query", "mode"));
  });
  EXPECT_EQ(h.table().find("api_erasure_apply")->keys, (std::vector<std::string>{"query", "mode"})) << "the responder takes no key";
  EXPECT_EQ(h.call("api_erasure_apply", {{"query", "now"}, {"mode", "m"}}), ipc::Reply(json("answered at once")));
  // A refused argument is answered by the kit before the responder is handed out.
  EXPECT_EQ(h.call("api_erasure_apply", {{"query", "later"}}),
            ipc::fail("invalid args `mode` for command `api_erasure_apply`: command api_erasure_apply missing required key mode"));
  // Started before the call, because h.call waits for the reply this thread gives. The lock is
  // released before each yield, so the handler can get in to park. Neither earlier call parks
  // anything, so front() is the responder of the call below.
  std::thread answering([&] {
    for (;; std::this_thread::yield()) {
      std::lock_guard lock(mutex);
      if (!parked.empty()) return parked.front().respond(json("answered later"));
    }
  });
  EXPECT_EQ(h.call("api_erasure_apply", {{"query", "later"}, {"mode", "m"}}), ipc::Reply(json("answered later")));
  answering.join();
}

TEST(CommandKit, RegistrationChecksTheNameModeAndAreaAgainstTheList) {
  struct Case {
    const char* why;
    ipc::Command command;
    std::string error;
  };
  auto noop = [] {};
  std::vector<Case> cases;
  cases.push_back({"unlisted", ipc::command("no_such_command", ipc::Mode::Async, ipc::Area::Shell, noop), "no command is listed as no_such_command"});
  cases.push_back({"wrong mode", ipc::command("set_app_foreground", ipc::Mode::Async, ipc::Area::Shell, noop),
                   "command set_app_foreground is declared asynchronous but listed synchronous"});
  // Areas appear in the text as numbers: Shell is 1, and SessionPage, accepted for the same
  // command further down, is 11.
  cases.push_back({"another area's command", ipc::command("api_ask", ipc::Mode::Async, ipc::Area::Shell, noop),
                   "command api_ask is declared by area 1 but belongs to area 11"});
  for (auto& c : cases) {
    // A fresh table for each case keeps one registration from affecting the next.
    ipc::CommandTable table;
    try {
      table.add(std::move(c.command));
      ADD_FAILURE() << c.why << ": accepted";
    } catch (const ipc::RegistrationError& e) {
      EXPECT_EQ(e.what(), c.error) << c.why;
    }
  }
  ipc::CommandTable table;
  table.add(ipc::command("api_ask", ipc::Mode::Async, ipc::Area::SessionPage, noop));
  // A second registration of the same name throws and leaves the first in place, so the count
  // stays at 1.
  EXPECT_THROW(table.add(ipc::command("api_ask", ipc::Mode::Async, ipc::Area::SessionPage, noop)), ipc::RegistrationError);
  EXPECT_EQ(table.built_count(), 1u);
}

TEST(CommandKit, EveryModuleRegistersItsCommandsWithoutAMistake) {
  ipc::CommandTable table;
  EXPECT_NO_THROW(ipc::register_all_commands(table));
  // Guards against passing with nothing registered; the exact count is left open so that modules
  // can add commands.
  EXPECT_GT(table.built_count(), 0u);
}

}  // namespace command_kit_test
}  // namespace
