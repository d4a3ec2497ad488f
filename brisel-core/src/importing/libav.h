// The FFmpeg libraries (libavformat, libavcodec, libswresample, libavutil) are loaded the first
// time a media file is opened, not when the program starts. With the codecs and protocols they
// bring in they are over ninety shared libraries, most of the program's start-up linking, and a
// launch that opens no media file never needs them.
//
// Every FFmpeg function the program calls is defined in libav.cpp as a forwarder to the loaded
// library; the program links no FFmpeg library. A forwarder whose library cannot be loaded
// fails the way the function reports failure (a negative error code, a null pointer, nothing
// done).
#pragma once

#include <expected>
#include <string>

namespace brisel_core::importing::libav {

// Loads the four libraries once per process; later calls answer at once. Fails with the loader's
// reason ("the media libraries could not be loaded: ...").
std::expected<void, std::string> load();

}  // namespace brisel_core::importing::libav
