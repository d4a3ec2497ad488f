// The recording area as the shell and the tray see it: flags the test sets, and a record of the
// calls made, each answering the error the test chose.
//
//   FakeRecording recording;
//   app.state().manage(std::make_shared<RecordingCalls>(recording.calls()));
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recording_session/recording_control.h"

namespace app_lib::test_support {

struct FakeRecording {
  std::atomic<bool> recording{false};
  std::atomic<bool> paused{false};
  // Starts that succeeded.
  std::atomic<std::uint64_t> started{0};
  std::mutex mutex;
  std::optional<std::string> start_error, stop_error, pause_error, resume_error;
  // "devices <mic> <system> <meeting>" or "defaults <meeting>", absent values as "-".
  std::vector<std::string> starts;
  std::vector<std::string> stops;
  int pauses = 0;

  RecordingCalls calls() {
    auto shown = [](const OptionalText& t) { return t ? *t : std::string("-"); };
    auto answer = [](const std::optional<std::string>& error) -> Outcome {
      if (error) return std::unexpected(*error);
      return {};
    };
    RecordingCalls c;
    c.is_recording = [this](shell::AppHandle&) { return recording.load(); };
    c.is_paused = [this](shell::AppHandle&) { return paused.load(); };
    c.start_count = [this](shell::AppHandle&) { return started.load(); };
    c.start_with_devices_and_meeting = [=, this](shell::AppHandle&, OptionalText mic, OptionalText system, OptionalText meeting) {
      std::lock_guard lock(mutex);
      starts.push_back("devices " + shown(mic) + " " + shown(system) + " " + shown(meeting));
      if (!start_error) ++started;
      return answer(start_error);
    };
    c.start_with_meeting_and_platform = [=, this](shell::AppHandle&, OptionalText meeting, OptionalText) {
      std::lock_guard lock(mutex);
      starts.push_back("defaults " + shown(meeting));
      if (!start_error) ++started;
      return answer(start_error);
    };
    c.stop = [=, this](shell::AppHandle&, std::string path) {
      std::lock_guard lock(mutex);
      stops.push_back(path);
      return answer(stop_error);
    };
    c.pause = [=, this](shell::AppHandle&) {
      std::lock_guard lock(mutex);
      ++pauses;
      return answer(pause_error);
    };
    c.resume = [=, this](shell::AppHandle&) {
      std::lock_guard lock(mutex);
      return answer(resume_error);
    };
    return c;
  }
};

}  // namespace app_lib::test_support
