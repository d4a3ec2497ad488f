#include "ipc/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "foreground/foreground.h"
#include "language_preference.h"

namespace {

using namespace app_lib;
using nlohmann::json;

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
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    Answer answer{false, promise->get_future()};
    ipc::Request request{std::move(name), std::move(body), "main"};
    answer.dispatched = ipc::dispatch_command(table, app, std::move(request),
                                              ipc::Responder([promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
    return answer;
  }
  static ipc::Reply wait(Answer& a) {
    EXPECT_EQ(a.reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return a.reply.get();
  }

  shell::Runtime runtime{2, 2};
  shell::AppHandle app;
  ipc::CommandTable table;
};

TEST(CommandNames, TheListIsWhole) {
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& c : ipc::kCommandNames) {
    names.insert(c.name);
    sync += c.mode == ipc::Mode::Sync;
    EXPECT_GE(c.name.size(), ipc::kShortestName);
    EXPECT_LE(c.name.size(), ipc::kLongestName);
    EXPECT_EQ(c.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << c.name;
  }
  EXPECT_EQ(names.size(), 366u);
  EXPECT_EQ(sync, 20);
  for (size_t i = 1; i < ipc::kCommandNames.size(); ++i) {
    const auto& a = ipc::kCommandNames[i - 1].name;
    const auto& b = ipc::kCommandNames[i].name;
    EXPECT_TRUE(a.size() < b.size() || (a.size() == b.size() && a < b)) << a << " / " << b;
  }
}

TEST_F(Dispatcher, FindsExactNamesOnly) {
  EXPECT_NE(table.find("api_ask"), nullptr);
  EXPECT_NE(table.find("api_get_microsoft_calendar_attendee_suggestions"), nullptr);
  for (const char* name : {"API_ASK", "api_as", "api_ask ", "", "api_ask_", "plugin:store|get",
                           "api_get_microsoft_calendar_attendee_suggestionsx"}) {
    EXPECT_EQ(table.find(name), nullptr) << name;
    auto answer = send(name, json::object());
    EXPECT_FALSE(answer.dispatched) << name;
  }
  EXPECT_EQ(ipc::not_found_text("api_ask "), "Command api_ask  not found");
}

TEST_F(Dispatcher, RegisteringAnUnlistedOrDoubledNameIsRefused) {
  EXPECT_THROW(table.handle("no_such_command", [](ipc::Args&) -> ipc::Reply { return nullptr; }), std::logic_error);
  EXPECT_THROW(table.handle("set_app_foreground", [](ipc::Args&) -> ipc::Reply { return nullptr; }), std::logic_error);
}

TEST_F(Dispatcher, ArgumentFailuresNameTheKeyAndTheCommand) {
  struct Case {
    const char* why;
    json body;
    std::string error;
  };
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

TEST_F(Dispatcher, OnlyTheFirstFailingArgumentIsReported) {
  ipc::CommandTable own;
  own.handle("api_add_session_note", [](ipc::Args& args) -> ipc::Reply {
    BRISEL_ARG(meeting_id, args.required<std::string>("meetingId"));
    BRISEL_ARG(text, args.required<std::string>("text"));
    BRISEL_ARG(limit, args.optional<std::uint32_t>("limit"));
    return json{{"meeting", meeting_id}, {"text", text}, {"limit", limit ? json(*limit) : json()}};
  });
  auto run = [&](json body) {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto future = promise->get_future();
    ipc::dispatch_command(own, app, ipc::Request{"api_add_session_note", std::move(body), "main"},
                          ipc::Responder([promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
    return future.get();
  };
  EXPECT_EQ(run({{"meeting_id", 1}, {"text", 2}}).error(),
            "invalid args `meetingId` for command `api_add_session_note`: command api_add_session_note missing required key meetingId");
  EXPECT_EQ(run({{"meetingId", "m"}, {"text", 2}}).error(),
            "invalid args `text` for command `api_add_session_note`: invalid type: integer `2`, expected a string");
  EXPECT_EQ(run({{"meetingId", "m"}, {"text", "t"}, {"limit", -1}}).error(),
            "invalid args `limit` for command `api_add_session_note`: invalid value: integer `-1`, expected u32");
  // null and absent are the same for an optional argument.
  EXPECT_EQ(run({{"meetingId", "m"}, {"text", "t"}, {"limit", nullptr}}), run({{"meetingId", "m"}, {"text", "t"}}));
  EXPECT_EQ(*run({{"meetingId", "m"}, {"text", "t"}, {"limit", 7}, {"extra", true}}), (json{{"meeting", "m"}, {"text", "t"}, {"limit", 7}}));
}

TEST_F(Dispatcher, SynchronousCommandsAnswerBeforeReturningAsynchronousOnesLater) {
  // Synchronous: answered inside the call.
  auto sync = send("set_app_foreground", json::object());
  EXPECT_EQ(sync.reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Asynchronous: the dispatcher returns before the command runs.
  ipc::CommandTable own;
  std::promise<void> release;
  auto gate = release.get_future().share();
  own.handle("api_get_meetings", [gate](ipc::Args&) -> ipc::Reply {
    gate.wait();
    return json::array();
  });
  auto promise = std::make_shared<std::promise<ipc::Reply>>();
  auto future = promise->get_future();
  EXPECT_TRUE(ipc::dispatch_command(own, app, ipc::Request{"api_get_meetings", json::object(), "main"},
                                    ipc::Responder([promise](ipc::Reply r) { promise->set_value(std::move(r)); })));
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(future.get(), ipc::Reply(json::array()));
}

TEST_F(Dispatcher, MissingStateAndUnbuiltCommandsAnswerWithTheirTexts) {
  struct Database {};
  ipc::CommandTable own;
  own.handle("api_get_meetings", [](ipc::Args& args) -> ipc::Reply {
    BRISEL_ARG(db, args.state<Database>("state"));
    return json::array();
  });
  auto run = [&](const ipc::CommandTable& t, const char* name) {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto future = promise->get_future();
    ipc::dispatch_command(t, app, ipc::Request{name, json::object(), "main"},
                          ipc::Responder([promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
    return future.get();
  };
  EXPECT_EQ(run(own, "api_get_meetings").error(), "state `state` for command `api_get_meetings` is not managed: it is not available yet");
  app.state().manage(std::make_shared<Database>());
  EXPECT_EQ(run(own, "api_get_meetings"), ipc::Reply(json::array()));
  EXPECT_EQ(run(table, "api_ask").error(), "Command api_ask is not available in this version yet");
}

TEST_F(Dispatcher, AThrowingCommandStillAnswers) {
  ipc::CommandTable own;
  own.handle("get_transcription_status", [](ipc::Args&) -> ipc::Reply { throw std::runtime_error("boom"); });
  auto promise = std::make_shared<std::promise<ipc::Reply>>();
  auto future = promise->get_future();
  ipc::dispatch_command(own, app, ipc::Request{"get_transcription_status", json::object(), "main"},
                        ipc::Responder([promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
  EXPECT_EQ(future.get().error(), "get_transcription_status failed: boom");
}

TEST_F(Dispatcher, ForegroundAndLanguageCommands) {
  brisel_core::foreground::set_foreground(true);
  const auto epoch = brisel_core::foreground::foreground_epoch();
  auto off = send("set_app_foreground", {{"foreground", false}});
  EXPECT_EQ(wait(off), ipc::Reply(nullptr));
  EXPECT_FALSE(brisel_core::foreground::is_foreground());
  EXPECT_EQ(brisel_core::foreground::foreground_epoch(), epoch);
  auto on = send("set_app_foreground", {{"foreground", true}});
  EXPECT_EQ(wait(on), ipc::Reply(nullptr));
  EXPECT_EQ(brisel_core::foreground::foreground_epoch(), epoch + 1);

  EXPECT_EQ(get_language_preference_internal(), "auto-translate");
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
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto again = send("api_generate_webhook_secret", json::object());
  EXPECT_NE(wait(again), reply);

  auto cancel = send("tolmar_download_cancel", json::object());
  EXPECT_EQ(wait(cancel), ipc::Reply(nullptr));
}

}  // namespace
