// The shell's recording commands over a fake recording area: which start path each takes, the
// error texts the pages rely on, and what a stop does with its save folder.

#include "recording_session/recording_control.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/command_harness.h"
#include "support/fake_recording.h"
#include "support/log_capture.h"

namespace {
namespace recording_control_test {

using namespace app_lib;
using nlohmann::json;
using test_support::CommandHarness;
using test_support::FakeRecording;
using test_support::LogCapture;
namespace fs = std::filesystem;

class RecordingCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.app().state().manage(std::make_shared<RecordingCalls>(recording.calls()))); }
  void TearDown() override { h.runtime().shutdown(); }
  json answer(std::string_view name, json args = json::object()) {
    auto reply = h.call(name, std::move(args));
    return reply ? json{"ok", *reply} : json{"err", reply.error()};
  }

  CommandHarness h;
  FakeRecording recording;
};

TEST_F(RecordingCommands, EachStartTakesItsPath) {
  struct Case {
    std::string command;
    json args;
    std::string path;
  };
  const std::vector<Case> cases = {
      // start_recording always takes the devices path, named or not.
      {"start_recording", json::object(), "devices - - -"},
      {"start_recording", {{"micDeviceName", "Mic"}, {"meetingName", "Standup"}}, "devices Mic - Standup"},
      // The other two choose by whether a device is named; null counts as absent.
      {"start_recording_with_devices_and_meeting", {{"micDeviceName", nullptr}, {"systemDeviceName", nullptr}, {"meetingName", "Standup"}},
       "defaults Standup"},
      {"start_recording_with_devices_and_meeting", {{"micDeviceName", "Mic"}, {"meetingName", "Standup"}}, "devices Mic - Standup"},
      // start_recording_with_devices never passes a meeting name, even when one is sent.
      {"start_recording_with_devices", {{"systemDeviceName", "Monitor"}, {"meetingName", "ignored"}}, "devices - Monitor -"},
      {"start_recording_with_devices", json::object(), "defaults -"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(c.command, c.args), json({"ok", nullptr})) << c.command << c.args;
    std::lock_guard lock(recording.mutex);
    EXPECT_EQ(recording.starts.back(), c.path) << c.command << c.args;
  }
}

TEST_F(RecordingCommands, StartErrorsAsThePagesReadThem) {
  recording.recording = true;
  EXPECT_EQ(answer("start_recording"), json({"err", "Recording already in progress"}));
  EXPECT_TRUE(recording.starts.empty()) << "refused before the recording area is asked";

  // The other starts pass the recording area's own refusal on unchanged.
  recording.start_error = "Recording already in progress";
  EXPECT_EQ(answer("start_recording_with_devices_and_meeting", {{"meetingName", "x"}}), json({"err", "Recording already in progress"}));

  recording.recording = false;
  recording.start_error = "no microphone";
  LogCapture log;
  EXPECT_EQ(answer("start_recording"), json({"err", "Failed to start recording: no microphone"}));
  EXPECT_EQ(log.count("Failed to start audio recording: no microphone"), 1u);
  EXPECT_EQ(answer("start_recording_with_devices"), json({"err", "no microphone"}));
}

TEST_F(RecordingCommands, StopAndItsSaveFolder) {
  LogCapture log;
  EXPECT_EQ(answer("stop_recording", {{"args", {{"save_path", "/anywhere/x.wav"}}}}), json({"ok", nullptr}));
  EXPECT_EQ(log.count("Recording is already stopped"), 1u);
  EXPECT_TRUE(recording.stops.empty());

  recording.recording = true;
  // Two missing levels inside the data folder are created after the stop.
  const fs::path nested = h.data_dir() / "a" / "b" / "x.wav";
  fs::create_directories(h.data_dir());
  EXPECT_EQ(answer("stop_recording", {{"args", {{"save_path", nested.string()}}}}), json({"ok", nullptr}));
  EXPECT_TRUE(fs::is_directory(nested.parent_path()));
  // The array form holds just the path; a bare name has no folder to make.
  EXPECT_EQ(answer("stop_recording", {{"args", json::array({"x.wav"})}}), json({"ok", nullptr}));
  // A folder outside the recordings folders and the data folder is not made, though the stop happened.
  const fs::path outside = h.root() / "elsewhere" / "x.wav";
  const json refused = answer("stop_recording", {{"args", {{"save_path", outside.string()}}}});
  EXPECT_EQ(refused, json({"err", "Failed to create save directory: the path is outside the recordings folders and the application data folder"}));
  EXPECT_FALSE(fs::exists(outside.parent_path()));
  {
    std::lock_guard lock(recording.mutex);
    EXPECT_EQ(recording.stops, (std::vector<std::string>{nested.string(), "x.wav", outside.string()}));
  }

  recording.stop_error = "drain failed";
  EXPECT_EQ(answer("stop_recording", {{"args", {{"save_path", nested.string()}}}}), json({"err", "Failed to stop recording: drain failed"}));

  // Unreadable arguments stop nothing.
  for (const json& args : {json::array({"a", "b"}), json::object({{"path", "x"}}), json::object({{"save_path", 5}}), json("x.wav")}) {
    EXPECT_EQ(answer("stop_recording", {{"args", args}})[0], "err") << args;
  }
  std::lock_guard lock(recording.mutex);
  EXPECT_EQ(recording.stops.size(), 4u);
}

TEST_F(RecordingCommands, Queries) {
  EXPECT_EQ(answer("is_recording"), json({"ok", false}));
  EXPECT_EQ(answer("is_recording_paused"), json({"ok", false}));
  recording.recording = true;
  recording.paused = true;
  EXPECT_EQ(answer("is_recording"), json({"ok", true}));
  EXPECT_EQ(answer("is_recording_paused"), json({"ok", true}));
  EXPECT_EQ(answer("get_transcription_status"), json({"ok", {{"chunks_in_queue", 0}, {"is_processing", false}, {"last_activity_ms", 0}}}));
}

}  // namespace recording_control_test
}  // namespace
