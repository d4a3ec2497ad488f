// The audio host over the PulseAudio sound server (a threaded main loop; PipeWire desktops serve
// the same protocol). The server is found the way every PulseAudio client finds it (PULSE_SERVER,
// the user's runtime folder); none is ever started by us. The connection is made on first use and
// made again by the next call after the server went away.
#pragma once

#include <memory>
#include <string>

#include "platform/audio_host.h"

namespace app_lib::platform::pulse_audio {

std::shared_ptr<audio_host::AudioHost> make_pulse_audio_host(std::string application_name = "Brisel");

}  // namespace app_lib::platform::pulse_audio
