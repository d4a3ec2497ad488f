/*
 * Drives the shell's request intake with JSON texts as a page would send them and checks the reply
 * that comes back through the responder. A request passes the checks on size, nesting and form,
 * then the window's grants for plugin calls, before a command or plugin answers it. The later
 * tests replace the window host to control the main thread, and check that replies keep their
 * order and do not wait behind blocked commands. Replies may come from another thread, so most
 * tests collect them through a promise and a future.
 */
#include "shell/ipc_entry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <deque>
#include <future>
#include <latch>
#include <thread>

#include "shell/plugins.h"
#include "shell/store.h"
#include "support/answering_desktop.h"
#include "support/command_harness.h"
#include "support/eventually.h"
#include "support/threaded_window_host.h"
#include "sync/process_state.h"

namespace {
namespace ipc_entry_test {

using namespace app_lib;
using nlohmann::json;
namespace fs = std::filesystem;

// The shell's intake as the pages reach it, over the real command table and plugins, on a
// temporary data folder.
class Intake : public ::testing::Test {
 protected:
  // Declared first and therefore destroyed last, after the intake, the stores and the harness that
  // may still use the process's language.
  const brisel_core::process_state::Scope put_back;  // the language commands set the process's
  Intake()
      : stores(std::make_shared<shell::Stores>(h.data_dir())),
        entry(h.app(), h.table(), context::AccessAuthority::configured(), shell::default_plugins(h.app(), stores)) {}

  // Sends one request and blocks until its reply. The promise is shared with the responder, so it
  // stays alive for as long as the responder does. A failure message quotes just the first 80
  // characters, because some requests here are many megabytes long.
  ipc::Reply send(const std::string& text, const std::string& window = "main") {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto answer = promise->get_future();
    entry.receive(window, true, text, ipc::Responder([promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << text.substr(0, 80);
    return answer.get();
  }
  ipc::Reply call(const std::string& cmd, const json& args, const std::string& window = "main") {
    return send(json{{"cmd", cmd}, {"args", args}}.dump(), window);
  }

  // The order of these three matters: the stores need the harness's data folder, and the intake
  // needs both. Destruction runs the other way, so the intake goes first.
  test_support::CommandHarness h;
  std::shared_ptr<shell::Stores> stores;
  shell::IpcEntry entry;
};

// For example, depth 3 gives "[[[]]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonNesting, CountsBracketsOutsideStrings) {
  // The limit itself is still allowed: 128 levels pass and 129 do not.
  EXPECT_FALSE(shell::json_nesting_exceeds(nested(128), 128));
  EXPECT_TRUE(shell::json_nesting_exceeds(nested(129), 128));
  EXPECT_FALSE(shell::json_nesting_exceeds("{\"a\": \"" + std::string(500, '[') + "\"}", 128));
  // The escaped quote does not end the string, so the brackets after it are text and the depth
  // stays at 1.
  EXPECT_FALSE(shell::json_nesting_exceeds(R"({"a": "\"[[[[[["})", 2));
  // Here the string is one escaped backslash and ends at the next quote. The arrays after it
  // count: one object and three arrays make 4 levels, over the limit of 3.
  EXPECT_TRUE(shell::json_nesting_exceeds(R"({"a": "\\", "b": [[[]]]})", 3));
}

TEST_F(Intake, HostileRequestsAreRefusedAndTheProcessGoesOn) {
  struct Case {
    const char* why;
    std::string text;
    std::string error_start;
  };
  // The oversized request is nothing but blanks, which is not JSON either, so its message shows
  // that the size is judged before the form. The deep ones are well-formed JSON and are refused
  // for their depth alone, before any plugin sees the value. The command name with a NUL is built
  // with an explicit length of 8, or the string would end before that byte.
  const std::vector<Case> cases = {
      {"not JSON", "not json", "Malformed IPC request: expected a JSON object"},
      {"no command name", R"({"args": {}})", "Malformed IPC request: expected a JSON object"},
      {"a number as the name", R"({"cmd": 5})", "Malformed IPC request: expected a JSON object"},
      {"200,000 levels deep", R"({"cmd": "plugin:event|emit", "args": {"event": "x", "payload": )" + nested(200'000) + "}}",
       "Malformed IPC request: JSON nested more than 128 levels deep"},
      {"deep into the store", R"({"cmd": "plugin:store|set", "args": {"path": "a.json", "key": "k", "value": )" + nested(200'000) + "}}",
       "Malformed IPC request: JSON nested more than 128 levels deep"},
      {"over 64 MiB", std::string(shell::IpcEntry::kMaxRequestBytes + 1, ' '), "The request is too large"},
      {"a NUL byte in a command name", json{{"cmd", std::string("api_ask\0", 8)}, {"args", json::object()}}.dump(),
       "Command api_ask\u0000 not found"},
      {"bytes to a command that wants a key", R"({"cmd": "set_app_foreground", "bytes": "AAEC"})",
       "invalid args `foreground` for command `set_app_foreground`: command set_app_foreground expected a value"},
  };
  for (const auto& c : cases) {
    auto reply = send(c.text);
    ASSERT_FALSE(reply) << c.why;
    // Just the start is compared, so the detail that may follow it is not pinned.
    EXPECT_TRUE(reply.error().get<std::string>().starts_with(c.error_start)) << c.why << ": " << reply.error();
  }
  // Still answering.
  EXPECT_EQ(call("set_language_preference", {{"language", "en"}}), ipc::Reply(nullptr));
}

// A path with a NUL inside looks like a .json name as a std::string but ends at the NUL once it is
// passed as a C string, so "victim.txt\0.json" would open victim.txt. The explicit lengths 16 and
// 28 keep the NUL and the ending after it. The other two paths use "..", one to leave the folder
// and one that would come back into it; both are refused.
TEST_F(Intake, AStorePathCanNeverNameAnotherFile) {
  // The folder and the two files must exist beforehand, or there would be nothing for a wrong
  // write to damage.
  fs::create_directories(h.data_dir());
  std::ofstream(h.data_dir() / "victim.txt") << "keep me";
  std::ofstream(h.data_dir() / "meeting_minutes.sqlite") << "keep me too";
  for (const std::string& path : {std::string("victim.txt\0.json", 16), std::string("meeting_minutes.sqlite\0.json", 28),
                                 std::string("../victim.json"), std::string("sub/../victim.json")}) {
    auto reply = call("plugin:store|set", {{"path", path}, {"key", "k"}, {"value", 1}});
    ASSERT_FALSE(reply) << path;
    EXPECT_TRUE(reply.error().get<std::string>().starts_with("invalid store path")) << reply.error();
  }
  // A missing file reads as empty text, so a deleted victim fails the comparison as well as an
  // overwritten one.
  auto read = [&](const char* name) {
    std::ifstream in(h.data_dir() / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read("victim.txt"), "keep me");
  EXPECT_EQ(read("meeting_minutes.sqlite"), "keep me too");
}

TEST_F(Intake, EachWindowMayCallOnlyWhatItsCapabilitiesGrant) {
  struct Case {
    const char* window;
    const char* command;
    json args;
    ipc::Reply reply;
  };
  // There are separate answers for a call the window has no grant for and for a plugin that does
  // not exist ("plugin fs not found"). The same store read is refused to the HUD and answered to
  // the main window, with null because nothing is stored under that key. The window named "other"
  // has no grant even for listening, yet it reaches application commands.
  const std::vector<Case> cases = {
      {"dictation-hud", "plugin:event|listen", {{"event", "x"}}, nullptr},
      {"dictation-hud", "plugin:event|emit", {{"event", "from-hud"}}, nullptr},
      {"dictation-hud", "plugin:store|get", {{"path", "a.json"}, {"key", "k"}}, ipc::fail("Command plugin:store|get not allowed by ACL")},
      {"dictation-hud", "plugin:window|start_dragging", json::object(), ipc::fail("Command plugin:window|start_dragging not allowed by ACL")},
      {"dictation-hud", "plugin:process|exit", json::object(), ipc::fail("Command plugin:process|exit not allowed by ACL")},
      {"main", "plugin:window|set_size", json::object(), ipc::fail("Command plugin:window|set_size not allowed by ACL")},
      {"main", "plugin:window|close", json::object(), ipc::fail("Command plugin:window|close not allowed by ACL")},
      {"main", "plugin:global-shortcut|is_registered", json::object(),
       ipc::fail("Command plugin:global-shortcut|is_registered not allowed by ACL")},
      {"main", "plugin:fs|read_file", {{"path", "/etc/passwd"}}, ipc::fail("plugin fs not found")},
      {"main", "plugin:store|get", {{"path", "a.json"}, {"key", "k"}}, nullptr},
      {"main", "plugin:app|version", json::object(), json("0.4.3")},
      {"other", "plugin:event|listen", {{"event", "x"}}, ipc::fail("Command plugin:event|listen not allowed by ACL")},
      // Application commands are open to every window.
      {"dictation-hud", "set_language_preference", {{"language", "da"}}, nullptr},
      {"other", "tolmar_download_progress", json::object(), json{{"downloading", false}, {"progress", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args, c.window), c.reply) << c.window << " " << c.command;
  // Pins the size of the configured authority, so that a key added or dropped does not go
  // unnoticed.
  EXPECT_EQ(context::AccessAuthority::configured().key_count(), 154u);
}

TEST_F(Intake, AMessageDialogAnswersThePressedButtonAndConfirmsNothingUnseen) {
  // The curly quotes also check that text beyond ASCII comes through the intake to the desktop
  // unchanged.
  const json question = {{"message", "Delete \u201cQ3\u201d?"}, {"title", "Delete this meeting"}, {"kind", "warning"}, {"okLabel", "Delete"},
                         {"cancelLabel", "Cancel"}};
  // Without a desktop to show it on, the question is answered "no".
  EXPECT_EQ(call("plugin:dialog|message", question), ipc::Reply(json("Cancel")));
  EXPECT_EQ(call("plugin:dialog|message", {{"title", "x"}}), ipc::fail("plugin:dialog|message needs a \"message\" text"));
  EXPECT_EQ(call("plugin:dialog|message", question, "dictation-hud"), ipc::fail("Command plugin:dialog|message not allowed by ACL"));

  std::vector<shell::MessageRequest> asked;
  auto desktop = std::make_shared<test_support::AnsweringDesktop>();
  // The vector needs no lock: the request is recorded before the reply is given, and it is read
  // after the call has returned.
  desktop->answer = [&](const shell::MessageRequest& r) {
    asked.push_back(r);
    return r.ok_label;
  };
  h.app().set_desktop(desktop);
  EXPECT_EQ(call("plugin:dialog|message", question), ipc::Reply(json("Delete")));
  // One request and not two: the question asked before this desktop was installed was answered
  // without it.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Delete this meeting");
  EXPECT_EQ(asked[0].message, "Delete \u201cQ3\u201d?");
  EXPECT_EQ(asked[0].kind, "warning");
  EXPECT_EQ(asked[0].cancel_label, "Cancel");
}

TEST_F(Intake, OnePluginsCallsKeepTheirOrder) {
  // Sent one after another without waiting, as a page may do: the last write wins.
  std::vector<std::future<ipc::Reply>> answers;
  // The replies are collected and not awaited here, since waiting for each would put the calls in
  // order by itself and prove nothing.
  for (int i = 0; i < 50; ++i) {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    answers.push_back(promise->get_future());
    entry.receive("main", true, json{{"cmd", "plugin:store|set"}, {"args", {{"path", "order.json"}, {"key", "n"}, {"value", i}}}}.dump(),
                  ipc::Responder([promise](ipc::Reply r) { promise->set_value(std::move(r)); }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), ipc::Reply(nullptr));
  // The values run from 0 to 49, so any write carried out after the last one would leave a smaller
  // number.
  EXPECT_EQ(call("plugin:store|get", {{"path", "order.json"}, {"key", "n"}}), ipc::Reply(49));
}

TEST_F(Intake, APageEmitsItsOwnEventsToTheBackEndButNeverTheBackEndsOwn) {
  // Guards the record, as listeners may run on a thread other than the test's.
  std::mutex mutex;
  std::vector<std::string> heard;
  for (const char* name : {"model-config-updated", "from-hud", "transcript-update", "shell:page-loaded", "import-complete", "recording-started"}) {
    // The name is captured by value because the loop variable is gone by the time the listener
    // runs.
    h.app().events().listen(name, [&, name](const json& payload) {
      std::lock_guard lock(mutex);
      heard.push_back(std::string(name) + " " + payload.dump());
    });
  }
  // Events the pages send reach the back end's listeners.
  EXPECT_EQ(call("plugin:event|emit", {{"event", "model-config-updated"}, {"payload", {{"provider", "ollama"}}}}), ipc::Reply(nullptr));
  EXPECT_EQ(call("plugin:event|emit", {{"event", "from-hud"}, {"payload", 1}}, "dictation-hud"), ipc::Reply(nullptr));
  // Those only the back end sends are refused, and no listener hears them: a forged transcript
  // line would land in the running recording's saved transcript.
  for (const char* name : {"transcript-update", "shell:page-loaded", "import-complete", "recording-started"}) {
    // Both windows were just allowed to emit other events, so the refusal here depends on the
    // event's name and not on the sender's grants.
    for (const char* window : {"main", "dictation-hud"}) {
      auto reply = call("plugin:event|emit", {{"event", name}, {"payload", {{"text", "forged"}, {"sequence_id", 1}}}}, window);
      EXPECT_EQ(reply, ipc::fail(std::string("plugin:event|emit: \"") + name + "\" is sent only by the application itself; a page cannot emit it"))
          << name << " from " << window;
    }
  }
  std::lock_guard lock(mutex);
  // Exactly the two permitted events, in the order sent; a refused one that still reached a
  // listener would add an entry.
  EXPECT_EQ(heard, (std::vector<std::string>{R"(model-config-updated {"provider":"ollama"})", "from-hud 1"}));
}

// A desktop whose main thread is the test's: work queued to it runs when the test drains it.
class QueueHost final : public shell::WindowHost {
 public:
  // Work may be queued from other threads, hence the lock. Nothing runs until the test drains the
  // queue.
  void run_on_main(shell::Task fn) override {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(fn));
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main; }
  void focus_main_window() override {}
  std::expected<void, std::string> hide_window(std::string_view) override { return {}; }
  bool evaluate_script(std::string_view, std::string) override { return false; }
  void exit(int) override {}

  // Runs queued work until `done` holds or the time is up; whether it held.
  bool drain_until(const std::function<bool()>& done) {
    return app_lib::test_support::eventually(
        [&] {
          // Checked before the queue is taken, so once the condition holds any remaining work
          // stays queued.
          if (done()) return true;
          std::deque<shell::Task> work;
          {
            std::lock_guard lock(mutex);
            // The queue is emptied under the lock but its tasks run outside it: a task that calls
            // run_on_main takes the same mutex, which would deadlock if it were still held. Work
            // queued meanwhile is picked up on the next pass.
            work.swap(queue);
          }
          for (auto& task : work) task();
          return false;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
  }

  // The thread that constructs the host counts as the main thread, so the host has to be made on
  // the thread that drains it.
  std::thread::id main = std::this_thread::get_id();
  std::mutex mutex;
  std::deque<shell::Task> queue;
};

TEST(IntakeOnTheMainThread, SmallRequestsAnswerInPlaceButNeverOvertakeALargeOne) {
  std::vector<std::string> order;
  test_support::CommandHarness h([&](ipc::CommandTable& t) {
    t.add(ipc::command("get_transcription_status", ipc::Mode::Sync, ipc::Area::Shell, [&](nlohmann::json tag) {
      order.push_back(tag.get<std::string>());
      return tag;
    }, "tag"));
  });
  QueueHost host;
  h.app().set_window_host(&host);
  shell::IpcEntry entry(h.app(), h.table(), context::AccessAuthority::configured(), shell::Plugins{});
  auto send = [&](const std::string& tag, std::size_t padding) {
    // An optional and not a future, because the test has to see whether a reply is there without
    // blocking: the thread that would wait is the one that must drain the queue.
    auto reply = std::make_shared<std::optional<ipc::Reply>>();
    // The padding makes the request larger without touching the tag, which is what the command
    // takes and records.
    json args{{"tag", tag}, {"padding", std::string(padding, ' ')}};
    entry.receive("main", true, json{{"cmd", "get_transcription_status"}, {"args", args}}.dump(),
                  ipc::Responder([reply](ipc::Reply r) { *reply = std::move(r); }));
    return reply;
  };

  // Nothing queued: answered before receive returns.
  auto first = send("small", 0);
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, ipc::Reply(json("small")));

  // A large request goes through the queue; the small one behind it waits its turn.
  auto large = send("large", shell::IpcEntry::kInPlaceBytes + 1);
  auto after = send("after", 0);
  // Small enough to be answered in place, but the large request is still pending, and answering
  // now would reverse the order the page sent them in.
  EXPECT_FALSE(after->has_value());
  EXPECT_TRUE(host.drain_until([&] { return large->has_value() && after->has_value(); })) << "both replies";
  EXPECT_EQ(order, (std::vector<std::string>{"small", "large", "after"}));
  // The host is destroyed before the harness, so the application must let go of it first.
  h.app().set_window_host(nullptr);
}

// Every thread of the blocking pool held by a command that waits (downloads, drains, model calls):
// the intake of large requests, the plugins and the synchronous commands do not queue behind them.
TEST(IntakeUnderLoad, LargeRequestsPluginsAndSyncCommandsNeverWaitBehindWaitingCommands) {
  std::promise<void> release;
  // A shared future lets every waiting command block on the same gate, and a single set_value
  // opens it for all of them.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<std::size_t> waiting{0};
  test_support::CommandHarness h([&](ipc::CommandTable& t) {
    t.add(ipc::command("api_ask", ipc::Mode::Async, ipc::Area::SessionPage, [&] {
      // Counted before the wait, so the count tells how many commands are holding a thread.
      ++waiting;
      gate.wait();
      return 1;
    }));
    t.add(ipc::command("get_transcription_status", ipc::Mode::Sync, ipc::Area::Shell, [](json tag) { return tag; }, "tag"));
  });
  test_support::ThreadedWindowHost windows;
  h.app().set_window_host(&windows);
  auto stores = std::make_shared<shell::Stores>(h.data_dir());
  shell::IpcEntry entry(h.app(), h.table(), context::AccessAuthority::configured(), shell::default_plugins(h.app(), stores));
  // However the test ends, the waiting commands are let go, and the work and the host are gone
  // before the intake is.
  std::shared_ptr<void> finally(nullptr, [&](void*) {
    // On the normal path the gate is already open and a second set_value throws, which is
    // expected. After an early assertion failure this is the call that opens it.
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
    // Comes after the gate is opened, because commands still waiting there could not finish, and
    // before the host is taken out, because work in progress may still use it.
    h.runtime().shutdown();
    h.app().set_window_host(nullptr);
  });
  // As the page's bridge hands requests over: on the main thread.
  auto receive = [&](const json& request) {
    auto promise = std::make_shared<std::promise<ipc::Reply>>();
    auto answer = promise->get_future();
    // Returns once the request is handed over and does not wait for the reply, so the main thread
    // stays free for the next one.
    windows.run([&] { entry.receive("main", true, request.dump(), ipc::Responder([promise](ipc::Reply r) { promise->set_value(std::move(r)); })); });
    return answer;
  };

  // As many waiting commands as the blocking pool may have threads, which leaves none for anything
  // else that would need one.
  constexpr std::size_t kWaiting = shell::Runtime::kMaxBlockingThreads;
  std::vector<std::future<ipc::Reply>> asks;
  for (std::size_t i = 0; i < kWaiting; ++i) asks.push_back(receive({{"cmd", "api_ask"}, {"args", json::object()}}));
  ASSERT_TRUE(app_lib::test_support::eventually([&] { return waiting >= kWaiting; }, std::chrono::seconds(60))) << "every ask waiting";
  // The wait above ends at this number or more; exactly this number means each ask ran once.
  ASSERT_EQ(waiting, kWaiting);

  const std::string large(70'000, 'x');
  auto large_reply = receive({{"cmd", "get_transcription_status"}, {"args", {{"tag", large}}}});
  auto plugin_reply = receive({{"cmd", "plugin:store|set"}, {"args", {{"path", "p.json"}, {"key", "k"}, {"value", 1}}}});
  auto sync_reply = receive({{"cmd", "get_transcription_status"}, {"args", {{"tag", "small"}}}});
  // Generous: the answers come at once, and only a fault keeps them waiting for the commands.
  const auto limit = std::chrono::seconds(30);
  // All three are awaited while the gate is still closed, so a reply that needed a thread of the
  // blocking pool could not arrive. A failed assertion leaves the test early, and the clean-up
  // above then opens the gate.
  ASSERT_EQ(large_reply.wait_for(limit), std::future_status::ready) << "a 70 KB request";
  ASSERT_EQ(plugin_reply.wait_for(limit), std::future_status::ready) << "a plugin call";
  ASSERT_EQ(sync_reply.wait_for(limit), std::future_status::ready) << "a synchronous command";
  EXPECT_EQ(large_reply.get(), ipc::Reply(json(large)));
  EXPECT_EQ(plugin_reply.get(), ipc::Reply(nullptr));
  EXPECT_EQ(sync_reply.get(), ipc::Reply(json("small")));

  release.set_value();
  // The blocked commands were held up and not lost: each still gives its own answer once released.
  for (auto& ask : asks) EXPECT_EQ(ask.get(), ipc::Reply(1));
}

}  // namespace ipc_entry_test
}  // namespace
