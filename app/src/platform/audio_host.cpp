/*
 * Holds the two pieces of state behind the audio interface: a deadline per thread, which nested
 * scopes can only bring forward, and a process-wide choice of host behind a mutex. An installed
 * host wins; otherwise the PulseAudio one is made on the first request and kept. The remaining
 * functions are stateless lookups on sample formats and devices.
 */
#include "platform/audio_host.h"

#include <algorithm>
#include <mutex>

#include "platform/pulse_audio_host.h"

namespace app_lib::platform::audio_host {

namespace {
thread_local std::optional<std::chrono::steady_clock::time_point> t_call_deadline;
}  // namespace

CallDeadline::CallDeadline(std::chrono::steady_clock::time_point until) : previous_(t_call_deadline) {
  // An outer deadline at 5 s beats an inner one at 8 s; an inner one at 3 s holds until its scope
  // ends.
  t_call_deadline = previous_ ? std::min(*previous_, until) : until;
}

// Puts back the saved value, so scopes on one thread must end in reverse order.
CallDeadline::~CallDeadline() { t_call_deadline = previous_; }

std::optional<std::chrono::steady_clock::time_point> CallDeadline::current() { return t_call_deadline; }

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  return "unknown";
}

std::size_t sample_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 1;
}

bool is_microphone(const DeviceInfo& device) {
  return device.can_record && device.monitor_of.empty() && device.device_class != "monitor";
}

namespace {
std::mutex default_mutex;
std::shared_ptr<AudioHost> installed;
std::shared_ptr<AudioHost> pulse;
}  // namespace

std::shared_ptr<AudioHost> default_host() {
  std::lock_guard lock(default_mutex);
  if (installed) return installed;
  if (!pulse) pulse = pulse_audio::make_pulse_audio_host();
  return pulse;
}

void set_default_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(default_mutex);
  // A replaced host may be destroyed here with the mutex held, so its destructor must not call
  // default_host().
  installed = std::move(host);
}

}  // namespace app_lib::platform::audio_host
