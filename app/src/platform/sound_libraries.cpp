// The sound server's client library (libpulse) and the sound file library (libsndfile) are opened
// at their first call, not at program start: with the codecs libsndfile brings they are a dozen
// shared libraries, and the window shows before any device is listed or any sound is written. The
// program links neither; each function it calls is defined here as a forwarder, and one whose
// library cannot be loaded fails the way the function reports failure.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <pulse/thread-mainloop.h>
#include <sndfile.h>

#include "process/deferred_forward.h"

namespace {

// The versioned names are the ones the runtime packages install; the plain .so names usually come
// only with development packages. Each forwarder below names its library, the function, its
// parameter count and the result to give without the library, left blank for a void function. That
// result must fit the function's own convention: calls returning an int status give a negative
// code, while pa_context_errno gives the positive one pa_strerror expects. States come back as
// failed or cancelled, so a caller waiting on one sees an end state, and pa_stream_readable_size
// gives (size_t)-1 because 0 would mean nothing to read yet.
BRISEL_DEFERRED_LIBRARY(pulse_library, "libpulse.so.0")
BRISEL_DEFERRED_LIBRARY(sndfile_library, "libsndfile.so.1")

constexpr const char* kPulseUnavailable = "the sound server's client library could not be loaded";
// Stands in for both sf_strerror and sf_error_number, so a caller asking why sf_open gave null
// still gets readable text. It is a string literal, so the pointer stays valid for the whole run
// and must not be freed. The other libsndfile results follow the same idea: sf_close gives a
// nonzero code because 0 means success, and sf_write_float reports 0 items written, so a caller
// that asked for 512 sees a short write. sf_write_sync returns nothing and therefore cannot report
// the failure. A newly used function needs its own line in the matching list, since the program
// does not link the library.
constexpr const char* kSndfileUnavailable = "the sound file library could not be loaded";

}  // namespace

// libpulse
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_connect, 4, -PA_ERR_NOTSUPPORTED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_disconnect, 1, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_errno, 1, PA_ERR_NOTSUPPORTED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_get_server_info, 3, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_get_sink_info_list, 3, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_get_sink_input_info_list, 3, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_get_source_info_list, 3, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_get_state, 1, PA_CONTEXT_FAILED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_new_with_proplist, 3, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_rttime_new, 4, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_set_state_callback, 3, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_set_subscribe_callback, 3, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_subscribe, 4, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_context_unref, 1, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_frame_size, 1, 0)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_operation_cancel, 1, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_operation_get_state, 1, PA_OPERATION_CANCELLED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_operation_set_state_callback, 3, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_operation_unref, 1, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_proplist_free, 1, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_proplist_gets, 2, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_proplist_new, 0, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_proplist_sets, 3, -PA_ERR_NOTSUPPORTED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_rtclock_now, 0, 0)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_sample_spec_valid, 1, 0)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_begin_write, 3, -PA_ERR_NOTSUPPORTED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_cancel_write, 1, -PA_ERR_NOTSUPPORTED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_connect_playback, 6, -PA_ERR_NOTSUPPORTED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_connect_record, 4, -PA_ERR_NOTSUPPORTED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_cork, 4, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_disconnect, 1, -PA_ERR_NOTSUPPORTED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_drop, 1, -PA_ERR_NOTSUPPORTED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_get_context, 1, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_get_state, 1, PA_STREAM_FAILED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_new, 4, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_peek, 3, -PA_ERR_NOTSUPPORTED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_readable_size, 1, static_cast<size_t>(-1))
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_set_monitor_stream, 2, -PA_ERR_NOTSUPPORTED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_set_read_callback, 3, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_set_state_callback, 3, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_set_write_callback, 3, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_unref, 1, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_stream_write, 6, -PA_ERR_NOTSUPPORTED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_strerror, 1, kPulseUnavailable)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_threaded_mainloop_free, 1, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_threaded_mainloop_get_api, 1, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_threaded_mainloop_lock, 1, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_threaded_mainloop_new, 0, nullptr)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_threaded_mainloop_signal, 2, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_threaded_mainloop_start, 1, -PA_ERR_NOTSUPPORTED)
BRISEL_DEFERRED_FORWARD(pulse_library, pa_threaded_mainloop_stop, 1, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_threaded_mainloop_unlock, 1, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_threaded_mainloop_wait, 1, )
BRISEL_DEFERRED_FORWARD(pulse_library, pa_usec_to_bytes, 2, 0)

// libsndfile
BRISEL_DEFERRED_FORWARD(sndfile_library, sf_close, 1, SF_ERR_SYSTEM)
BRISEL_DEFERRED_FORWARD(sndfile_library, sf_error_number, 1, kSndfileUnavailable)
BRISEL_DEFERRED_FORWARD(sndfile_library, sf_open, 3, nullptr)
BRISEL_DEFERRED_FORWARD(sndfile_library, sf_strerror, 1, kSndfileUnavailable)
BRISEL_DEFERRED_FORWARD(sndfile_library, sf_write_float, 3, 0)
BRISEL_DEFERRED_FORWARD(sndfile_library, sf_write_sync, 1, )
