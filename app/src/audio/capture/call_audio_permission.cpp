// On Linux this is a stand-in for the macOS call-audio permission (`tcc`, its privacy database):
// there is no such gate, so it reads "granted".

#include "audio/capture/call_audio_permission.h"

#include <nlohmann/json.hpp>

#include <thread>

#include "audio/capture/core_audio.h"
#include "database/date_time.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"
#include "settings/kv.h"
#include "database/state.h"
#include "text/unicode.h"

namespace app_lib::audio::call_audio_permission {

namespace {
constexpr auto kTarget = "app_lib::audio::call_audio_permission";
}

std::string_view status_text(CallAudioStatus status) {
  switch (status) {
    case CallAudioStatus::Granted: return "granted";
    case CallAudioStatus::Denied: return "denied";
    case CallAudioStatus::NotRequested: return "notRequested";
    case CallAudioStatus::Unsupported: return "unsupported";
  }
  return "unsupported";
}

nlohmann::json CallAudioPermission::to_json() const { return {{"supported", supported}, {"status", status_text(status)}}; }

tcc::Preflight tcc::audio_capture_preflight() { return Preflight::Granted; }

bool requested_before(brisel_core::database::Pool& pool) {
  const auto marker = brisel_core::settings::kv::get_setting(pool, kRequestedAtKey);
  return marker && !brisel_core::text::trim_unicode_space(*marker).empty();
}

CallAudioStatus current(brisel_core::database::Pool& pool, tcc::Preflight preflight) {
  const auto fallback = requested_before(pool) ? CallAudioStatus::Denied : CallAudioStatus::NotRequested;
  switch (preflight) {
    case tcc::Preflight::Granted: return CallAudioStatus::Granted;
    case tcc::Preflight::Denied: return CallAudioStatus::Denied;
    case tcc::Preflight::Undetermined: return fallback;
  }
  return fallback;
}

CallAudioPermission request(brisel_core::database::Pool& pool, platform::audio_host::AudioHost& host, std::chrono::milliseconds hold) {
  // Opening the capture is what would make a gated system ask; here it only proves the path.
  if (auto tap = capture::core_audio::CoreAudioCapture::create(host)) {
    if (auto running = std::move(*tap).stream()) std::this_thread::sleep_for(hold);
  }
  const auto now = brisel_core::database::to_db_text(brisel_core::database::now_utc());
  if (auto stored = brisel_core::settings::kv::set_setting(pool, kRequestedAtKey, now); !stored) {
    brisel_core::log::warn(kTarget, "call_audio: could not persist requested marker: {}", stored.error().display());
  }
  // A gated system would open its settings when the answer is "denied"; this one never denies.
  return CallAudioPermission{true, current(pool)};
}

namespace {

nlohmann::json api_get_call_audio_permission(ipc::State<state::AppState> state) {
  return CallAudioPermission{true, current(*state->pool())}.to_json();
}

nlohmann::json api_request_call_audio_permission(ipc::State<state::AppState> state) {
  return request(*state->pool(), *platform::audio_host::default_host()).to_json();
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  table.add(ipc::command("api_get_call_audio_permission", Mode::Async, Area::Audio, api_get_call_audio_permission));
  table.add(ipc::command("api_request_call_audio_permission", Mode::Async, Area::Audio, api_request_call_audio_permission));
}

}  // namespace app_lib::audio::call_audio_permission
