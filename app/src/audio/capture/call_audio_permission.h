// On Linux this is a stand-in for the macOS call-audio permission (`tcc`, its privacy database):
// there is no such gate, so it reads "granted".
// The call-audio permission: its status as the pages see it, and the request that makes a gated
// system ask. This platform keeps no such permission, so the status reads "granted".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <string_view>

#include "database/pool.h"
#include "platform/audio_host.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::audio::call_audio_permission {

enum class CallAudioStatus { Granted, Denied, NotRequested, Unsupported };
// "granted", "denied", "notRequested", "unsupported".
std::string_view status_text(CallAudioStatus status);

struct CallAudioPermission {
  bool supported = true;
  CallAudioStatus status = CallAudioStatus::NotRequested;
  // {"supported": bool, "status": text}
  nlohmann::json to_json() const;
};

// The setting that marks an earlier request: its value is the request's time.
inline constexpr std::string_view kRequestedAtKey = "call_audio.requested_at";

namespace tcc {
enum class Preflight { Granted, Denied, Undetermined };
// This platform keeps no such permission: always granted.
Preflight audio_capture_preflight();
}  // namespace tcc

// Whether the marker holds something other than white space; a failed read counts as absent.
bool requested_before(brisel_core::database::Pool& pool);
// The preflight's answer; when it cannot tell, "denied" after an earlier request, else
// "notRequested".
CallAudioStatus current(brisel_core::database::Pool& pool, tcc::Preflight preflight = tcc::audio_capture_preflight());

// The request: opens the system-audio capture for `hold` (failures ignored), stores the marker
// (a failure only logged), and answers the status then.
CallAudioPermission request(brisel_core::database::Pool& pool, platform::audio_host::AudioHost& host,
                            std::chrono::milliseconds hold = std::chrono::milliseconds(500));

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::audio::call_audio_permission
