// The audio host over the PulseAudio sound server (a threaded main loop; PipeWire desktops serve
// the same protocol). The server is found the way every PulseAudio client finds it (PULSE_SERVER,
// the user's runtime folder); none is ever started by us. The connection is made on first use and
// made again by the next call after the server went away.
//
// Every call that waits for the server waits at most `call_limit`: a server that stopped answering
// (stopped, hung) makes the call fail with "The sound server did not answer within N ms" instead
// of holding its caller, and the next call connects afresh.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_host.h"

namespace app_lib::platform::pulse_audio {

struct PulseOptions {
  // The server's address; none: the one every client finds (PULSE_SERVER, the runtime folder).
  std::optional<std::string> server;
  std::chrono::milliseconds call_limit{5000};
};

std::shared_ptr<audio_host::AudioHost> make_pulse_audio_host(std::string application_name = "Brisel", PulseOptions options = {});

}  // namespace app_lib::platform::pulse_audio
