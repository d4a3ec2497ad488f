// The sound server's client library (libpulse) and the sound file library (libsndfile) are opened
// at their first call, not at program start: with the codecs libsndfile brings they are a dozen
// shared libraries, and the window shows before any device is listed or any sound is written. The
// program links neither; each function it calls is defined here as a forwarder, and one whose
// library cannot be loaded fails the way the function reports failure.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <pulse/thread-mainloop.h>
#include <sndfile.h>

#include "process/deferred_library.h"

namespace {

brisel_core::process::DeferredLibrary& pulse_library() {
  static brisel_core::process::DeferredLibrary library("libpulse.so.0");
  return library;
}

brisel_core::process::DeferredLibrary& sndfile_library() {
  static brisel_core::process::DeferredLibrary library("libsndfile.so.1");
  return library;
}

constexpr const char* kPulseUnavailable = "the sound server's client library could not be loaded";
constexpr const char* kSndfileUnavailable = "the sound file library could not be loaded";

}  // namespace

// Each definition must agree with the header's declaration, which the compiler checks.
#define BRISEL_SOUND_FORWARD(library, ret, name, params, args, failed)             \
  extern "C" ret name params {                                                   \
    static const auto fn = library().function<decltype(&name)>(#name);            \
    if (!fn) return failed;                                                      \
    return fn args;                                                              \
  }

// libpulse
BRISEL_SOUND_FORWARD(pulse_library, int, pa_context_connect, (pa_context* c, const char* server, pa_context_flags_t flags, const pa_spawn_api* api), (c, server, flags, api), -PA_ERR_NOTSUPPORTED)
BRISEL_SOUND_FORWARD(pulse_library, void, pa_context_disconnect, (pa_context* c), (c), )
BRISEL_SOUND_FORWARD(pulse_library, int, pa_context_errno, (const pa_context* c), (c), PA_ERR_NOTSUPPORTED)
BRISEL_SOUND_FORWARD(pulse_library, pa_operation*, pa_context_get_server_info, (pa_context* c, pa_server_info_cb_t cb, void* userdata), (c, cb, userdata), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, pa_operation*, pa_context_get_sink_info_list, (pa_context* c, pa_sink_info_cb_t cb, void* userdata), (c, cb, userdata), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, pa_operation*, pa_context_get_sink_input_info_list, (pa_context* c, pa_sink_input_info_cb_t cb, void* userdata), (c, cb, userdata), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, pa_operation*, pa_context_get_source_info_list, (pa_context* c, pa_source_info_cb_t cb, void* userdata), (c, cb, userdata), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, pa_context_state_t, pa_context_get_state, (const pa_context* c), (c), PA_CONTEXT_FAILED)
BRISEL_SOUND_FORWARD(pulse_library, pa_context*, pa_context_new_with_proplist, (pa_mainloop_api* mainloop, const char* name, const pa_proplist* proplist), (mainloop, name, proplist), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, pa_time_event*, pa_context_rttime_new, (const pa_context* c, pa_usec_t usec, pa_time_event_cb_t cb, void* userdata), (c, usec, cb, userdata), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, void, pa_context_set_state_callback, (pa_context* c, pa_context_notify_cb_t cb, void* userdata), (c, cb, userdata), )
BRISEL_SOUND_FORWARD(pulse_library, void, pa_context_set_subscribe_callback, (pa_context* c, pa_context_subscribe_cb_t cb, void* userdata), (c, cb, userdata), )
BRISEL_SOUND_FORWARD(pulse_library, pa_operation*, pa_context_subscribe, (pa_context* c, pa_subscription_mask_t m, pa_context_success_cb_t cb, void* userdata), (c, m, cb, userdata), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, void, pa_context_unref, (pa_context* c), (c), )
BRISEL_SOUND_FORWARD(pulse_library, size_t, pa_frame_size, (const pa_sample_spec* spec), (spec), 0)
BRISEL_SOUND_FORWARD(pulse_library, void, pa_operation_cancel, (pa_operation* o), (o), )
BRISEL_SOUND_FORWARD(pulse_library, pa_operation_state_t, pa_operation_get_state, (const pa_operation* o), (o), PA_OPERATION_CANCELLED)
BRISEL_SOUND_FORWARD(pulse_library, void, pa_operation_set_state_callback, (pa_operation* o, pa_operation_notify_cb_t cb, void* userdata), (o, cb, userdata), )
BRISEL_SOUND_FORWARD(pulse_library, void, pa_operation_unref, (pa_operation* o), (o), )
BRISEL_SOUND_FORWARD(pulse_library, void, pa_proplist_free, (pa_proplist* p), (p), )
BRISEL_SOUND_FORWARD(pulse_library, const char*, pa_proplist_gets, (const pa_proplist* p, const char* key), (p, key), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, pa_proplist*, pa_proplist_new, (void), (), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, int, pa_proplist_sets, (pa_proplist* p, const char* key, const char* value), (p, key, value), -PA_ERR_NOTSUPPORTED)
BRISEL_SOUND_FORWARD(pulse_library, pa_usec_t, pa_rtclock_now, (void), (), 0)
BRISEL_SOUND_FORWARD(pulse_library, int, pa_sample_spec_valid, (const pa_sample_spec* spec), (spec), 0)
BRISEL_SOUND_FORWARD(pulse_library, int, pa_stream_begin_write, (pa_stream* p, void** data, size_t* nbytes), (p, data, nbytes), -PA_ERR_NOTSUPPORTED)
BRISEL_SOUND_FORWARD(pulse_library, int, pa_stream_cancel_write, (pa_stream* p), (p), -PA_ERR_NOTSUPPORTED)
BRISEL_SOUND_FORWARD(pulse_library, int, pa_stream_connect_playback, (pa_stream* s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags, const pa_cvolume* volume, pa_stream* sync_stream), (s, dev, attr, flags, volume, sync_stream), -PA_ERR_NOTSUPPORTED)
BRISEL_SOUND_FORWARD(pulse_library, int, pa_stream_connect_record, (pa_stream* s, const char* dev, const pa_buffer_attr* attr, pa_stream_flags_t flags), (s, dev, attr, flags), -PA_ERR_NOTSUPPORTED)
BRISEL_SOUND_FORWARD(pulse_library, pa_operation*, pa_stream_cork, (pa_stream* s, int b, pa_stream_success_cb_t cb, void* userdata), (s, b, cb, userdata), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, int, pa_stream_disconnect, (pa_stream* s), (s), -PA_ERR_NOTSUPPORTED)
BRISEL_SOUND_FORWARD(pulse_library, int, pa_stream_drop, (pa_stream* p), (p), -PA_ERR_NOTSUPPORTED)
BRISEL_SOUND_FORWARD(pulse_library, pa_context*, pa_stream_get_context, (const pa_stream* p), (p), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, pa_stream_state_t, pa_stream_get_state, (const pa_stream* p), (p), PA_STREAM_FAILED)
BRISEL_SOUND_FORWARD(pulse_library, pa_stream*, pa_stream_new, (pa_context* c, const char* name, const pa_sample_spec* ss, const pa_channel_map* map), (c, name, ss, map), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, int, pa_stream_peek, (pa_stream* p, const void** data, size_t* nbytes), (p, data, nbytes), -PA_ERR_NOTSUPPORTED)
BRISEL_SOUND_FORWARD(pulse_library, size_t, pa_stream_readable_size, (const pa_stream* p), (p), static_cast<size_t>(-1))
BRISEL_SOUND_FORWARD(pulse_library, int, pa_stream_set_monitor_stream, (pa_stream* s, uint32_t sink_input_idx), (s, sink_input_idx), -PA_ERR_NOTSUPPORTED)
BRISEL_SOUND_FORWARD(pulse_library, void, pa_stream_set_read_callback, (pa_stream* p, pa_stream_request_cb_t cb, void* userdata), (p, cb, userdata), )
BRISEL_SOUND_FORWARD(pulse_library, void, pa_stream_set_state_callback, (pa_stream* s, pa_stream_notify_cb_t cb, void* userdata), (s, cb, userdata), )
BRISEL_SOUND_FORWARD(pulse_library, void, pa_stream_set_write_callback, (pa_stream* p, pa_stream_request_cb_t cb, void* userdata), (p, cb, userdata), )
BRISEL_SOUND_FORWARD(pulse_library, void, pa_stream_unref, (pa_stream* s), (s), )
BRISEL_SOUND_FORWARD(pulse_library, int, pa_stream_write, (pa_stream* p, const void* data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset, pa_seek_mode_t seek), (p, data, nbytes, free_cb, offset, seek), -PA_ERR_NOTSUPPORTED)
BRISEL_SOUND_FORWARD(pulse_library, const char*, pa_strerror, (int error), (error), kPulseUnavailable)
BRISEL_SOUND_FORWARD(pulse_library, void, pa_threaded_mainloop_free, (pa_threaded_mainloop* m), (m), )
BRISEL_SOUND_FORWARD(pulse_library, pa_mainloop_api*, pa_threaded_mainloop_get_api, (pa_threaded_mainloop* m), (m), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, void, pa_threaded_mainloop_lock, (pa_threaded_mainloop* m), (m), )
BRISEL_SOUND_FORWARD(pulse_library, pa_threaded_mainloop*, pa_threaded_mainloop_new, (void), (), nullptr)
BRISEL_SOUND_FORWARD(pulse_library, void, pa_threaded_mainloop_signal, (pa_threaded_mainloop* m, int wait_for_accept), (m, wait_for_accept), )
BRISEL_SOUND_FORWARD(pulse_library, int, pa_threaded_mainloop_start, (pa_threaded_mainloop* m), (m), -PA_ERR_NOTSUPPORTED)
BRISEL_SOUND_FORWARD(pulse_library, void, pa_threaded_mainloop_stop, (pa_threaded_mainloop* m), (m), )
BRISEL_SOUND_FORWARD(pulse_library, void, pa_threaded_mainloop_unlock, (pa_threaded_mainloop* m), (m), )
BRISEL_SOUND_FORWARD(pulse_library, void, pa_threaded_mainloop_wait, (pa_threaded_mainloop* m), (m), )
BRISEL_SOUND_FORWARD(pulse_library, size_t, pa_usec_to_bytes, (pa_usec_t t, const pa_sample_spec* spec), (t, spec), 0)

// libsndfile
BRISEL_SOUND_FORWARD(sndfile_library, int, sf_close, (SNDFILE* sndfile), (sndfile), SF_ERR_SYSTEM)
BRISEL_SOUND_FORWARD(sndfile_library, const char*, sf_error_number, (int errnum), (errnum), kSndfileUnavailable)
BRISEL_SOUND_FORWARD(sndfile_library, SNDFILE*, sf_open, (const char* path, int mode, SF_INFO* sfinfo), (path, mode, sfinfo), nullptr)
BRISEL_SOUND_FORWARD(sndfile_library, const char*, sf_strerror, (SNDFILE* sndfile), (sndfile), kSndfileUnavailable)
BRISEL_SOUND_FORWARD(sndfile_library, sf_count_t, sf_write_float, (SNDFILE* sndfile, const float* ptr, sf_count_t items), (sndfile, ptr, items), 0)
BRISEL_SOUND_FORWARD(sndfile_library, void, sf_write_sync, (SNDFILE* sndfile), (sndfile), )
