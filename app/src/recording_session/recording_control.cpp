/*
 * Carries the pages' commands to start and stop a recording, and their questions about it, over to
 * the recording area. Those calls go through a RecordingCalls table fetched anew for each command,
 * so a set registered in the application's state replaces the real functions. start_recording and
 * stop_recording look at the running flag first, refresh the tray and put a prefix on errors,
 * while the two device variants only choose a start path and hand its error back as it came.
 */
#include "recording_session/recording_control.h"

#include <nlohmann/json.hpp>

#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_live.h"
#include "audio/recording/recording_stop.h"
#include "files/file_access.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "tray/desktop.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
constexpr auto kRecordingControlTarget = "app_lib";

// An optional text as log lines show it, so that an absent value is visible.
std::string shown(const OptionalText& text) {
  if (!text) return "None";
  // Dumping through JSON quotes and escapes the text, so a line break in a device name cannot
  // split the log line: USB "A" shows as Some("USB \"A\""). The replace handler matters because
  // dump throws on invalid UTF-8 by default.
  return "Some(" + nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
}

Outcome start_recording(shell::AppHandle& app, OptionalText mic, OptionalText system, OptionalText meeting) {
  brisel_core::log::info(kRecordingControlTarget, "🔥 CALLED start_recording with meeting: {}", shown(meeting));
  brisel_core::log::info(kRecordingControlTarget, "📋 Backend received parameters - mic: {}, system: {}, meeting: {}", shown(mic), shown(system), shown(meeting));
  const RecordingCalls& calls = recording_calls(app);
  if (calls.is_recording(app)) return std::unexpected(std::string("Recording already in progress"));
  // The devices path even without names: the recording area then chooses the devices.
  if (auto started = calls.start_with_devices_and_meeting(app, std::move(mic), std::move(system), std::move(meeting)); !started) {
    brisel_core::log::error(kRecordingControlTarget, "Failed to start audio recording: {}", started.error());
    return std::unexpected("Failed to start recording: " + started.error());
  }
  // Reached only after a successful start; a refused or failed one leaves the tray menu as it was.
  tray::desktop::update_tray_menu(app);
  brisel_core::log::info(kRecordingControlTarget, "Recording started successfully");
  return {};
}

Outcome start_recording_with_devices(shell::AppHandle& app, OptionalText mic, OptionalText system) {
  // No meeting name is given here, so when both devices are absent too, this ends in the
  // default-device path with nothing named.
  return start_recording_with_devices_and_meeting(app, std::move(mic), std::move(system), std::nullopt);
}

// Creates the missing folder of a save path. Only inside the folders where recordings and the
// application's data may be written: the path comes from a page.
Outcome create_save_folder(shell::AppHandle& app, const fs::path& folder) {
  auto resolved = file_access::resolve_path_inside(folder, file_access::allowed_folders(app));
  if (!resolved) return std::unexpected(resolved.error());
  brisel_core::log::info(kRecordingControlTarget, "Creating the folder of a save path");
  std::error_code ec;
  // Creates the resolved path, the one that was checked, along with any missing parents. A folder
  // that has appeared in the meantime is no error.
  fs::create_directories(*resolved, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Stops first and sees to the folder afterwards, so an error about the save directory comes after
// the stop itself has succeeded. With nothing running the answer is success, and neither tray nor
// folder is touched.
Outcome stop_recording(shell::AppHandle& app, RecordingArgs args) {
  brisel_core::log::info(kRecordingControlTarget, "Attempting to stop recording...");
  const RecordingCalls& calls = recording_calls(app);
  if (!calls.is_recording(app)) {
    brisel_core::log::info(kRecordingControlTarget, "Recording is already stopped");
    return {};
  }
  // save_path is copied, not moved, since its parent folder is worked out from it below.
  if (auto stopped = calls.stop(app, args.save_path); !stopped) {
    brisel_core::log::error(kRecordingControlTarget, "Failed to stop audio recording: {}", stopped.error());
    tray::desktop::update_tray_menu(app);
    return std::unexpected("Failed to stop recording: " + stopped.error());
  }
  tray::desktop::update_tray_menu(app);
  const fs::path folder = fs::path(args.save_path).parent_path();
  std::error_code ec;
  // A bare name such as take.wav has an empty parent and needs no folder; /a/b/take.wav asks for
  // /a/b. symlink_status does not follow links, so a dangling link counts as present and no folder
  // is made for it.
  if (!folder.empty() && !fs::exists(fs::symlink_status(folder, ec))) {
    if (auto made = create_save_folder(app, folder); !made) {
      const std::string message = "Failed to create save directory: " + made.error();
      brisel_core::log::error(kRecordingControlTarget, "{}", message);
      return std::unexpected(message);
    }
  }
  return {};
}

bool is_recording(shell::AppHandle& app) { return recording_calls(app).is_recording(app); }

bool is_recording_paused(shell::AppHandle& app) { return recording_calls(app).is_paused(app); }

// Answers the struct's defaults whatever is going on: empty queue, not processing, last activity
// 0.
TranscriptionStatus get_transcription_status() { return {}; }

}  // namespace

RecordingCalls RecordingCalls::defaults() {
  namespace rc = audio::recording_commands;
  // Designated initialisers must keep the order in which the header declares the members. A member
  // left out would be an empty std::function, which throws when called.
  return RecordingCalls{
      .is_recording = [](shell::AppHandle& app) { return rc::running_flags(app).recording.load(); },
      .is_paused = rc::is_recording_paused,
      .start_count = [](shell::AppHandle& app) { return rc::recording_area(app).starts.load(); },
      .start_with_devices_and_meeting = rc::start_recording_with_devices_and_meeting,
      .start_with_meeting_and_platform = rc::start_recording_with_meeting_and_platform,
      .stop = rc::stop_recording,
      .pause = rc::pause_recording,
      .resume = rc::resume_recording,
  };
}

const RecordingCalls& recording_calls(shell::AppHandle& app) {
  // Built once, on the first call. The registered set is still looked up every time, so one
  // registered later takes effect.
  static const RecordingCalls defaults = RecordingCalls::defaults();
  // A registered set lives as long as the application's state, which outlives every call.
  if (auto registered = app.state().get<RecordingCalls>()) return *registered;
  return defaults;
}

Outcome start_recording_with_devices_and_meeting(shell::AppHandle& app, OptionalText mic, OptionalText system, OptionalText meeting) {
  brisel_core::log::info(kRecordingControlTarget, "🚀 CALLED start_recording_with_devices_and_meeting - Mic: {}, System: {}, Meeting: {}", shown(mic),
                         shown(system), shown(meeting));
  const RecordingCalls& calls = recording_calls(app);
  Outcome started;
  // One name is enough for the named path: with only a mic, system is passed on as absent.
  if (!mic && !system) {
    brisel_core::log::info(kRecordingControlTarget, "No devices specified, starting with defaults and meeting: {}", shown(meeting));
    started = calls.start_with_meeting_and_platform(app, std::move(meeting), std::nullopt);
  } else {
    // Logged before the moves below, which leave the texts in an unspecified state.
    brisel_core::log::info(kRecordingControlTarget, "Starting with specified devices: mic={}, system={}, meeting={}", shown(mic), shown(system), shown(meeting));
    started = calls.start_with_devices_and_meeting(app, std::move(mic), std::move(system), std::move(meeting));
  }
  if (started) {
    brisel_core::log::info(kRecordingControlTarget, "Recording started");
  } else {
    brisel_core::log::error(kRecordingControlTarget, "Failed to start recording: {}", started.error());
  }
  return started;
}

void to_json(nlohmann::json& out, const TranscriptionStatus& status) {
  out = nlohmann::json{{"chunks_in_queue", status.chunks_in_queue}, {"is_processing", status.is_processing}, {"last_activity_ms", status.last_activity_ms}};
}

void from_json(const nlohmann::json& in, RecordingArgs& args) {
  // Throws and so never returns: past the branches below, path is certain to point into the input.
  auto refuse = [&](const std::string& why) { throw nlohmann::json::other_error::create(501, why, &in); };
  const nlohmann::json* path = nullptr;
  if (in.is_object()) {
    auto it = in.find("save_path");
    if (it == in.end()) refuse("missing field `save_path`");
    path = &*it;
  } else if (in.is_array()) {
    // ["a", "b"] is refused as invalid length 2. The object form is looser and ignores other keys.
    if (in.size() != 1) refuse("invalid length " + std::to_string(in.size()) + ", expected struct RecordingArgs with 1 element");
    path = &in[0];
  } else {
    refuse("invalid type: expected struct RecordingArgs");
  }
  if (!path->is_string()) refuse("invalid type for `save_path`: expected a string");
  args.save_path = path->get<std::string>();
}

namespace recording_control {
void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  // The names at the end stand in the order of the function's parameters after the application
  // handle, so the two must change together.
  table.add(ipc::command("start_recording", Mode::Async, Area::Shell, start_recording, "mic_device_name", "system_device_name", "meeting_name"));
  table.add(ipc::command("start_recording_with_devices", Mode::Async, Area::Shell, start_recording_with_devices, "mic_device_name",
                         "system_device_name"));
  table.add(ipc::command("start_recording_with_devices_and_meeting", Mode::Async, Area::Shell, start_recording_with_devices_and_meeting,
                         "mic_device_name", "system_device_name", "meeting_name"));
  table.add(ipc::command("stop_recording", Mode::Async, Area::Shell, stop_recording, "args"));
  table.add(ipc::command("is_recording", Mode::Async, Area::Shell, is_recording));
  table.add(ipc::command("is_recording_paused", Mode::Async, Area::Shell, is_recording_paused));
  table.add(ipc::command("get_transcription_status", Mode::Sync, Area::Shell, get_transcription_status));
}
}  // namespace recording_control

}  // namespace app_lib
