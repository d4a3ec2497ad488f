/*
 * Drives the command dispatcher the way the shell does: a named request goes in, and a JSON value
 * or error comes back through a responder. The fixture registers the real commands in a table and
 * turns each responder call into a future, so a test can check separately whether the name was
 * found and what was answered. Tests that need a command of their own, one that blocks or throws,
 * build a second table and dispatch against the same application. The first test needs no fixture,
 * since it checks the list of command names itself.
 */
#include "ipc/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "foreground/foreground.h"
#include "preferences/language_preference.h"
#include "sync/process_state.h"

namespace {
namespace dispatcher_test {

using namespace app_lib;
using nlohmann::json;

// The two outcomes are independent: `dispatched` is the dispatcher's return value, while `reply`
// is filled by the responder, perhaps later and on another thread.
struct Answer {
  bool dispatched;
  std::future<ipc::Reply> reply;
};

class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() : app(runtime, shell::AppPaths{}) { ipc::register_all_commands(table); }

  // Dispatches from this thread, as the shell does from the main thread.
  Answer send(std::string name, json body) { return send_body(std::move(name), std::move(body)); }
  Answer send_body(std::string name, std::variant<json, std::vector<unsigned char>> body) {
    // Shared, because the responder may still hold the promise after this function has returned.
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    Answer answer{false, promise->get_future()};
    ipc::Request request{std::move(name), std::move(body), "main"};
    answer.dispatched = ipc::dispatch_command(table, app, std::move(request),
                                              ipc::Responder([promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
    return answer;
  }
  // Takes the reply out of the future, so it can be called once per Answer.
  static ipc::Reply wait(Answer& a) {
    EXPECT_EQ(a.reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return a.reply.get();
  }

  // Declared before `app`, which is constructed from it; members are destroyed in reverse, so the
  // application goes first.
  shell::Runtime runtime{2};
  shell::AppHandle app;
  ipc::CommandTable table;
};

TEST(CommandNames, TheListIsWhole) {
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : ipc::kCommandNames) {
    names.insert(c.name);
    // The comparison adds 1 for a synchronous command and 0 otherwise.
    sync += c.mode == ipc::Mode::Sync;
    EXPECT_GE(c.name.size(), ipc::kShortestName);
    EXPECT_LE(c.name.size(), ipc::kLongestName);
    EXPECT_EQ(c.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << c.name;
  }
  // The set drops repeats, so one name listed twice leaves it one short of the count.
  EXPECT_EQ(names.size(), ipc::kCommandCount) << "a name listed twice";
  // The twenty the shell answers in place, the three steps of the pages' copies handshake, which
  // the page takes before it clears its own storage, the notices the window takes as it starts,
  // and the two through which a page finishes a stop the back end holds for it.
  EXPECT_EQ(sync, 26);
  // Names are ordered by length, then alphabetically within a length: `api_ask` (7) comes before
  // `set_app_foreground` (18). The comparison is strict, so equal neighbours fail too.
  for (size_t i = 1; i < ipc::kCommandNames.size(); ++i) {
    const auto& a = ipc::kCommandNames[i - 1].name;
    const auto& b = ipc::kCommandNames[i].name;
    EXPECT_TRUE(a.size() < b.size() || (a.size() == b.size() && a < b)) << a << " / " << b;
  }
}

TEST_F(Dispatcher, FindsExactNamesOnly) {
  EXPECT_NE(table.find("api_ask"), nullptr);
  EXPECT_NE(table.find("api_get_microsoft_calendar_attendee_suggestions"), nullptr);
  // Near misses: wrong case, one character short, a trailing space or underscore, the empty name,
  // and a long name with one character too many.
  for (const char* name : {"API_ASK", "api_as", "api_ask ", "", "api_ask_", "plugin:store|get",
                           "api_get_microsoft_calendar_attendee_suggestionsx"}) {
    EXPECT_EQ(table.find(name), nullptr) << name;
    auto answer = send(name, json::object());
    EXPECT_FALSE(answer.dispatched) << name;
  }
  // Two spaces stand before "not found" because the name's own trailing space is kept in the
  // message.
  EXPECT_EQ(ipc::not_found_text("api_ask "), "Command api_ask  not found");
}

TEST_F(Dispatcher, ArgumentFailuresNameTheKeyAndTheCommand) {
  struct Case {
    const char* why;
    json body;
    std::string error;
  };
  // An array has no keys, so it gives the same text as an absent key. A key that is present but
  // null is a type error instead.
  const std::vector<Case> cases = {
      {"snake_case key", {{"foreground_", true}},
       "invalid args `foreground` for command `set_app_foreground`: command set_app_foreground missing required key foreground"},
      {"not an object", json::array({true}),
       "invalid args `foreground` for command `set_app_foreground`: command set_app_foreground missing required key foreground"},
      {"null for a required key", {{"foreground", nullptr}},
       "invalid args `foreground` for command `set_app_foreground`: invalid type: null, expected a boolean"},
      {"wrong type", {{"foreground", "yes"}},
       "invalid args `foreground` for command `set_app_foreground`: invalid type: string \"yes\", expected a boolean"},
      {"number", {{"foreground", 1}},
       "invalid args `foreground` for command `set_app_foreground`: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto answer = send("set_app_foreground", c.body);
    // The name was found, so the dispatch counts as done; the bad argument shows only in the
    // reply.
    EXPECT_TRUE(answer.dispatched);
    auto reply = wait(answer);
    ASSERT_FALSE(reply.has_value()) << c.why;
    EXPECT_EQ(reply.error(), c.error) << c.why;
  }
}

TEST_F(Dispatcher, ByteBodiesAndHugeTextsAreRefusedCleanly) {
  auto bytes = send_body("set_app_foreground", std::vector<unsigned char>{1, 2, 3});
  auto reply = wait(bytes);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "invalid args `foreground` for command `set_app_foreground`: command set_app_foreground expected a "
                           "value for key foreground but the IPC call used a bytes payload");

  // The refused value is ten million characters long, so an error under 200 bytes cannot be
  // quoting it whole.
  auto huge = send("set_app_foreground", {{"foreground", std::string(10'000'000, 'x')}});
  reply = wait(huge);
  ASSERT_FALSE(reply);
  EXPECT_LT(reply.error().get<std::string>().size(), 200u);

  // A command without arguments runs whatever its body holds.
  for (auto body : {std::variant<json, std::vector<unsigned char>>(json::array()),
                    std::variant<json, std::vector<unsigned char>>(json("text")),
                    std::variant<json, std::vector<unsigned char>>(std::vector<unsigned char>{0})}) {
    auto answer = send_body("tolmar_download_progress", body);
    EXPECT_EQ(wait(answer), ipc::Reply(json{{"downloading", false}, {"progress", 0}}));
  }
}

TEST_F(Dispatcher, SynchronousCommandsAnswerBeforeReturningAsynchronousOnesLater) {
  // Synchronous: answered inside the call.
  auto sync = send("set_app_foreground", json::object());
  // A zero wait only polls, so the reply must already have been there when `send` returned. The
  // missing key makes it an error, which leaves the foreground flag alone.
  EXPECT_EQ(sync.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Asynchronous: the dispatcher returns before the command runs.
  ipc::CommandTable own;
  std::promise<void> release;
  // Shared, so that the command's lambda can be copied and can wait through its const capture.
  auto gate = release.get_future().share();
  own.add(ipc::command("api_get_meetings", ipc::Mode::Async, ipc::Area::MeetingData, [gate] {
    gate.wait();
    return json::array();
  }));
  auto promise = std::make_shared<std::promise<ipc::Reply>>();
  auto future = promise->get_future();
  // The gate opens only further down, so a command run inside this call would block it for good.
  EXPECT_TRUE(ipc::dispatch_command(own, app, ipc::Request{"api_get_meetings", json::object(), "main"},
                                    ipc::Responder([promise](ipc::Reply r) { promise->set_value(std::move(r)); })));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(future.get(), ipc::Reply(json::array()));
}

TEST_F(Dispatcher, AThrowingCommandStillAnswers) {
  ipc::CommandTable own;
  // The return type is spelled out because a body that only throws would be deduced as void.
  own.add(ipc::command("get_transcription_status", ipc::Mode::Sync, ipc::Area::Shell, []() -> json { throw std::runtime_error("boom"); }));
  auto promise = std::make_shared<std::promise<ipc::Reply>>();
  auto future = promise->get_future();
  ipc::dispatch_command(own, app, ipc::Request{"get_transcription_status", json::object(), "main"},
                        ipc::Responder([promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
  EXPECT_EQ(future.get().error(), "get_transcription_status failed: boom");
}

TEST_F(Dispatcher, ForegroundAndLanguageCommands) {
  const brisel_core::process_state::Scope put_back;  // the flag and the language are the process's
  // Starting in front makes both steps below real changes: going behind leaves the epoch as it
  // was, and coming back raises it by one.
  brisel_core::foreground::set_foreground(true);
  const auto epoch = brisel_core::foreground::foreground_epoch();
  auto off = send("set_app_foreground", {{"foreground", false}});
  EXPECT_EQ(wait(off), ipc::Reply(nullptr));
  EXPECT_FALSE(brisel_core::foreground::is_foreground());
  EXPECT_EQ(brisel_core::foreground::foreground_epoch(), epoch);
  auto on = send("set_app_foreground", {{"foreground", true}});
  EXPECT_EQ(wait(on), ipc::Reply(nullptr));
  EXPECT_EQ(brisel_core::foreground::foreground_epoch(), epoch + 1);

  // Read before the loop, while the preference still has its starting value.
  EXPECT_EQ(get_language_preference_internal(), "auto-translate");
  // The last entry shows that the command stores the text as given, without checking it against
  // known languages.
  for (const char* language : {"auto", "da", "not a language"}) {
    auto answer = send("set_language_preference", {{"language", language}});
    EXPECT_EQ(wait(answer), ipc::Reply(nullptr));
    EXPECT_EQ(get_language_preference_internal(), language);
  }
}

TEST_F(Dispatcher, ForwardingCommands) {
  auto secret = send("api_generate_webhook_secret", json::object());
  auto reply = wait(secret);
  ASSERT_TRUE(reply && reply->is_string());
  const auto text = reply->get<std::string>();
  // 64 lowercase hex digits, which is 32 bytes; the second call must differ, so the secret is made
  // anew on each request.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto again = send("api_generate_webhook_secret", json::object());
  EXPECT_NE(wait(again), reply);

  // No download was started here, and cancelling still answers null rather than an error.
  auto cancel = send("tolmar_download_cancel", json::object());
  EXPECT_EQ(wait(cancel), ipc::Reply(nullptr));
}

}  // namespace dispatcher_test
}  // namespace
