/*
 * Checks how an event travels from emit to its two kinds of receivers: the page sink, which gets
 * the name and the payload as text, and the listeners of that name, which get the payload as a
 * JSON value. The tests rely on delivery being finished when emit returns, since they compare the
 * results straight afterwards without waiting. They also cover emitting from inside a listener, a
 * listener that throws, and a payload sent as ready-made text.
 */
#include "shell/event_bus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using app_lib::shell::EventBus;

TEST(EventBus, ReachesPagesAndListenersOfThatNameOnly) {
  EventBus bus;
  std::vector<std::string> pages, heard;
  bus.set_page_sink([&](std::string_view name, const std::string& payload) { pages.push_back(std::string(name) + " " + payload); });
  const auto id = bus.listen("recording-started", [&](const nlohmann::json& p) { heard.push_back(p.dump()); });
  bus.listen("other", [&](const nlohmann::json&) { heard.push_back("wrong"); });

  bus.emit("recording-started", {{"folder_path", "/x"}});
  // Removing the listener leaves the page sink in place, so the second emit appears in pages but
  // not in heard.
  bus.unlisten(id);
  bus.emit("recording-started", nullptr);

  EXPECT_EQ(pages, (std::vector<std::string>{"recording-started {\"folder_path\":\"/x\"}", "recording-started null"}));
  EXPECT_EQ(heard, (std::vector<std::string>{"{\"folder_path\":\"/x\"}"}));
}

TEST(EventBus, AListenerMayEmitAndAFailingOneDoesNotStopTheOthers) {
  EventBus bus;
  int second = 0;
  bus.listen("a", [&](const nlohmann::json&) { bus.emit("b", 1); });
  // This one throws between the nested emit and the end of delivery; the exception must not come
  // out of emit, or the test itself would fail.
  bus.listen("a", [](const nlohmann::json&) { throw std::runtime_error("listener fault"); });
  bus.listen("b", [&](const nlohmann::json&) { ++second; });
  bus.emit("a", nullptr);
  EXPECT_EQ(second, 1);
}

// A payload text the sender owns reaches the pages as it is (keys in its own order); listeners get
// its value, and an event a listener emits meanwhile is serialised as usual.
TEST(EventBus, AnOwnTextReachesThePagesUnchangedAndOnlyForItsOwnEmit) {
  EventBus bus;
  std::vector<std::string> pages;
  bus.set_page_sink([&](std::string_view name, const std::string& payload) { pages.push_back(std::string(name) + " " + payload); });
  nlohmann::json heard;
  bus.listen("line", [&](const nlohmann::json& p) {
    heard = p;
    // Emitted while the ready-made text is being delivered. Its keys come out sorted, as
    // nlohmann::json keeps them, which shows that the outer text was not used for it.
    bus.emit("echo", {{"b", 1}, {"a", 2}});
  });
  app_lib::shell::emit_text(bus, "line", R"({"text":"hi","sequence_id":3,"audio_start_time":1.5})");
  bus.emit("after", {{"z", 1}, {"y", 2}});
  EXPECT_EQ(pages, (std::vector<std::string>{R"(line {"text":"hi","sequence_id":3,"audio_start_time":1.5})", R"(echo {"a":2,"b":1})",
                                            R"(after {"y":2,"z":1})"}));
  EXPECT_EQ(heard, (nlohmann::json{{"text", "hi"}, {"sequence_id", 3}, {"audio_start_time", 1.5}}));
  // The text is parsed to give listeners their value, so invalid JSON reaches the sender as an
  // exception.
  EXPECT_THROW(app_lib::shell::emit_text(bus, "line", "{not json"), nlohmann::json::parse_error);
}

}  // namespace
