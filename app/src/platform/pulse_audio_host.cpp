#include "platform/pulse_audio_host.h"

#include <pulse/pulseaudio.h>
#include "log/log.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace app_lib::platform::pulse_audio {
namespace {

using audio_host::AudioHost;
using audio_host::Change;
using audio_host::DeviceInfo;
using audio_host::InputCallbacks;
using audio_host::OutputCallbacks;
using audio_host::PlaybackStream;
using audio_host::SampleFormat;
using audio_host::StreamConfig;

constexpr const char* kTarget = "app_lib::platform::pulse_audio";
// Capture buffers of about 20 ms: small enough for a steady flow, large enough not to burden the
// server.
constexpr pa_usec_t kFragmentUsec = 20'000;
// Every device is opened as 32-bit float at this rate; the server converts from the hardware.
constexpr std::uint32_t kOpenRate = 48000;
// What a stream's owner is told when the server itself went away (the stream is opened again once
// the server is back).
constexpr std::string_view kServerGone = "Audio stream failed: the sound server went away; reopening the stream once it is back";
// The reconnector's back-off after the server went away: doubling from the first to the longest.
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLongestRetry{4000};

// The subscribers of one host, shared with each of its connections.
struct Subscribers {
  std::mutex mutex;
  std::map<std::uint64_t, std::function<void(Change)>> callbacks;
  std::uint64_t next_id = 1;

  // Runs on the main-loop thread. Holding the mutex while calling keeps a subscription's end
  // (which takes the mutex) from returning while its callback runs.
  void dispatch(Change change) {
    std::lock_guard lock(mutex);
    for (auto& [id, callback] : callbacks) callback(change);
  }
};

// Tells the host's reconnector that a connection that was ready went away. Raised on a loop
// thread, so it only sets a flag and wakes.
struct LostSignal {
  std::mutex mutex;
  std::condition_variable wake;
  bool lost = false;
  bool stopping = false;

  void raise() {
    {
      std::lock_guard lock(mutex);
      lost = true;
    }
    wake.notify_all();
  }
};

// One connection to the server: its main loop and context. Streams keep theirs alive, so a stream
// made before a reconnect still closes cleanly.
struct Connection {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::shared_ptr<Subscribers> subscribers;
  std::shared_ptr<LostSignal> lost;
  bool was_ready = false;
  // How long one wait for the server may take; once one ran out the connection is given up
  // (the server may answer the old requests much later, or never).
  std::chrono::milliseconds limit{5000};
  bool stalled = false;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (loop && context) {
      pa_threaded_mainloop_lock(loop);
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_set_subscribe_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_threaded_mainloop_unlock(loop);
    }
    if (loop) pa_threaded_mainloop_stop(loop);
    if (context) pa_context_unref(context);
    if (loop) pa_threaded_mainloop_free(loop);
  }

  bool ready() const { return !stalled && pa_context_get_state(context) == PA_CONTEXT_READY; }
  std::string error_text() const {
    if (stalled) return "The sound server did not answer within " + std::to_string(limit.count()) + " ms";
    return pa_strerror(pa_context_errno(context));
  }
};

// Wakes the loop's waiters once the connection's limit has passed, and marks the connection as
// stalled. Made and destroyed with the loop locked.
class Deadline {
 public:
  explicit Deadline(Connection& connection) : connection_(connection) {
    auto limit = std::chrono::duration_cast<std::chrono::microseconds>(connection.limit);
    if (const auto until = audio_host::CallDeadline::current()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*until - std::chrono::steady_clock::now());
      limit = std::clamp(left, std::chrono::microseconds(0), limit);
    }
    const auto usec = static_cast<pa_usec_t>(limit.count());
    event_ = pa_context_rttime_new(connection.context, pa_rtclock_now() + usec, &Deadline::fire, this);
  }
  ~Deadline() {
    if (event_) pa_threaded_mainloop_get_api(connection_.loop)->time_free(event_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Whether the wait must end: the limit passed (or no timer could be made, when waiting could
  // never end).
  bool passed() const { return passed_ || !event_; }

 private:
  static void fire(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* deadline = static_cast<Deadline*>(self);
    deadline->passed_ = true;
    if (!deadline->connection_.stalled) {
      brisel_core::log::warn(kTarget, "The sound server did not answer within {} ms; giving up the connection",
                             deadline->connection_.limit.count());
    }
    deadline->connection_.stalled = true;
    pa_threaded_mainloop_signal(deadline->connection_.loop, 0);
  }

  Connection& connection_;
  pa_time_event* event_ = nullptr;
  bool passed_ = false;
};

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

void on_context_state(pa_context* context, void* userdata) {
  auto* connection = static_cast<Connection*>(userdata);
  const auto state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) connection->was_ready = true;
  if (connection->was_ready && !PA_CONTEXT_IS_GOOD(state)) {
    // The server went away: every device is gone for now, so watchers look again.
    connection->was_ready = false;
    if (connection->subscribers) {
      connection->subscribers->dispatch(Change::DeviceRemoved);
      connection->subscribers->dispatch(Change::DefaultsChanged);
    }
    if (connection->lost) connection->lost->raise();
  }
  pa_threaded_mainloop_signal(connection->loop, 0);
}

void on_subscribe_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
  auto* connection = static_cast<Connection*>(userdata);
  if (!connection->subscribers) return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  switch (facility) {
    case PA_SUBSCRIPTION_EVENT_SINK:
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      connection->subscribers->dispatch(kind == PA_SUBSCRIPTION_EVENT_NEW      ? Change::DeviceAdded
                                        : kind == PA_SUBSCRIPTION_EVENT_REMOVE ? Change::DeviceRemoved
                                                                               : Change::DeviceChanged);
      break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
      connection->subscribers->dispatch(Change::DefaultsChanged);
      break;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      connection->subscribers->dispatch(Change::PlaybackChanged);
      break;
    default:
      break;
  }
}

// Waits, with the loop locked, until the operation has finished; false when it did not complete
// (the connection failed meanwhile, or the server refused it).
void on_operation_state(pa_operation*, void* userdata) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0); }

bool wait_for(Connection& connection, pa_operation* operation) {
  if (!operation) return false;
  // Wakes the wait however the operation ends, also for operations without a callback of their own.
  pa_operation_set_state_callback(operation, on_operation_state, connection.loop);
  const Deadline deadline(connection);
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && connection.ready() && !deadline.passed()) {
    pa_threaded_mainloop_wait(connection.loop);
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  if (!done) pa_operation_cancel(operation);
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  pa_operation_unref(operation);
  return done;
}

std::optional<std::string> connect(Connection& connection, const std::string& application_name, const std::optional<std::string>& server) {
  connection.loop = pa_threaded_mainloop_new();
  if (!connection.loop) return std::string("Failed to create the sound server's main loop");
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, application_name.c_str());
  connection.context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(connection.loop), application_name.c_str(), properties);
  pa_proplist_free(properties);
  if (!connection.context) return std::string("Failed to create the sound server's context");
  pa_context_set_state_callback(connection.context, on_context_state, &connection);
  pa_context_set_subscribe_callback(connection.context, on_subscribe_event, &connection);
  if (pa_threaded_mainloop_start(connection.loop) < 0) return std::string("Failed to start the sound server's main loop");

  LoopLock lock(connection.loop);
  // Never start a server of our own: the user's session owns it.
  if (pa_context_connect(connection.context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return "Failed to connect to the sound server: " + connection.error_text();
  }
  {
    const Deadline deadline(connection);
    for (;;) {
      const auto state = pa_context_get_state(connection.context);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state) || deadline.passed()) return "Failed to connect to the sound server: " + connection.error_text();
      pa_threaded_mainloop_wait(connection.loop);
    }
  }
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                        PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER);
  if (!wait_for(connection, pa_context_subscribe(connection.context, mask, nullptr, nullptr))) {
    return "Failed to watch the sound server for changes: " + connection.error_text();
  }
  return std::nullopt;
}

std::string property(const pa_proplist* properties, const char* key) {
  const char* value = properties ? pa_proplist_gets(properties, key) : nullptr;
  return value ? value : "";
}

std::string display_name(const char* description, const char* name) {
  return description && *description ? description : (name ? name : "");
}

struct DeviceList {
  pa_threaded_mainloop* loop;
  std::vector<DeviceInfo> devices;
};

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* list = static_cast<DeviceList*>(userdata);
  if (eol != 0 || !info) {
    pa_threaded_mainloop_signal(list->loop, 0);
    return;
  }
  DeviceInfo device;
  device.id = info->name ? info->name : "";
  device.name = display_name(info->description, info->name);
  device.can_record = true;
  device.default_input = StreamConfig{info->sample_spec.channels, kOpenRate, SampleFormat::F32};
  device.bus = property(info->proplist, PA_PROP_DEVICE_BUS);
  device.form_factor = property(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
  if (info->monitor_of_sink != PA_INVALID_INDEX && info->monitor_of_sink_name) device.monitor_of = info->monitor_of_sink_name;
  device.device_class = property(info->proplist, PA_PROP_DEVICE_CLASS);
  list->devices.push_back(std::move(device));
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* list = static_cast<DeviceList*>(userdata);
  if (eol != 0 || !info) {
    pa_threaded_mainloop_signal(list->loop, 0);
    return;
  }
  DeviceInfo device;
  device.id = info->name ? info->name : "";
  device.name = display_name(info->description, info->name);
  device.can_play = true;
  device.default_output = StreamConfig{info->sample_spec.channels, kOpenRate, SampleFormat::F32};
  device.bus = property(info->proplist, PA_PROP_DEVICE_BUS);
  device.form_factor = property(info->proplist, PA_PROP_DEVICE_FORM_FACTOR);
  list->devices.push_back(std::move(device));
}

struct ServerDefaults {
  pa_threaded_mainloop* loop;
  std::string sink;
  std::string source;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* defaults = static_cast<ServerDefaults*>(userdata);
  if (info) {
    defaults->sink = info->default_sink_name ? info->default_sink_name : "";
    defaults->source = info->default_source_name ? info->default_source_name : "";
  }
  pa_threaded_mainloop_signal(defaults->loop, 0);
}

struct PlaybackList {
  pa_threaded_mainloop* loop;
  std::vector<std::pair<std::uint32_t, PlaybackStream>> streams;  // sink index, stream
};

void on_sink_input_info(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
  auto* list = static_cast<PlaybackList*>(userdata);
  if (eol != 0 || !info) {
    pa_threaded_mainloop_signal(list->loop, 0);
    return;
  }
  PlaybackStream stream;
  stream.index = info->index;
  if (const char* name = info->proplist ? pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME) : nullptr) {
    stream.application_name = name;
  }
  stream.corked = info->corked != 0;
  list->streams.emplace_back(info->sink, std::move(stream));
}

struct SinkNames {
  pa_threaded_mainloop* loop;
  std::map<std::uint32_t, std::string> names;
};

void on_sink_name(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* sinks = static_cast<SinkNames*>(userdata);
  if (eol != 0 || !info) {
    pa_threaded_mainloop_signal(sinks->loop, 0);
    return;
  }
  sinks->names[info->index] = info->name ? info->name : "";
}

std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::U8: return PA_SAMPLE_U8;
    default: return std::nullopt;
  }
}

// What the callbacks of one stream reach; owned by the stream, used on the main-loop thread.
struct StreamState {
  pa_threaded_mainloop* loop = nullptr;
  InputCallbacks input;
  OutputCallbacks output;
  std::size_t frame_bytes = 1;
  bool ready_seen = false;
  bool paused = true;
  // What the owner last asked for (play or pause): a stream opened again after the server came
  // back plays only if its owner wanted it playing.
  bool wanted_playing = false;
};

// What a stream was opened with, to open it again on a new connection.
struct OpenRequest {
  std::string device_id;
  std::optional<std::uint32_t> playback_stream;
  pa_sample_spec spec{};
  bool playback = false;
};

void on_stream_state(pa_stream* stream, void* userdata) {
  auto* state = static_cast<StreamState*>(userdata);
  const auto now = pa_stream_get_state(stream);
  if (now == PA_STREAM_READY) state->ready_seen = true;
  if (now == PA_STREAM_FAILED && state->ready_seen) {
    // A stream the server killed lost its device (removed, or the server went away).
    pa_context* context = pa_stream_get_context(stream);
    const int error = pa_context_errno(context);
    state->paused = true;
    const bool server_gone = !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
    using audio_host::StreamError, audio_host::StreamFailure;
    const StreamError failure = server_gone ? StreamError(StreamFailure::ServerGone, std::string(kServerGone))
                                : error == PA_ERR_KILLED || error == PA_ERR_NOENTITY
                                    ? StreamError(StreamFailure::DeviceGone, "The audio device is no longer available (it was removed)")
                                    : StreamError(StreamFailure::Failed, std::string("Audio stream failed: ") + pa_strerror(error));
    if (state->input.error) state->input.error(failure);
    if (state->output.error) state->output.error(failure);
  }
  pa_threaded_mainloop_signal(state->loop, 0);
}

void on_stream_read(pa_stream* stream, std::size_t, void* userdata) {
  auto* state = static_cast<StreamState*>(userdata);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data absent) carries no samples; it is dropped like the rest.
    if (data && !state->paused && state->input.data) {
      state->input.data(std::span<const std::byte>(static_cast<const std::byte*>(data), bytes));
    }
    pa_stream_drop(stream);
  }
}

void on_stream_write(pa_stream* stream, std::size_t wanted, void* userdata) {
  auto* state = static_cast<StreamState*>(userdata);
  void* buffer = nullptr;
  std::size_t bytes = wanted;
  if (pa_stream_begin_write(stream, &buffer, &bytes) < 0 || !buffer) return;
  bytes -= bytes % state->frame_bytes;
  if (bytes == 0) {
    pa_stream_cancel_write(stream);
    return;
  }
  std::memset(buffer, 0, bytes);
  if (!state->paused && state->output.data) state->output.data(std::span<std::byte>(static_cast<std::byte*>(buffer), bytes));
  pa_stream_write(stream, buffer, bytes, nullptr, 0, PA_SEEK_RELATIVE);
}

void on_success(pa_stream*, int, void* userdata) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0); }

// Opens a stream on the connection, its loop locked by the caller, and waits (within the
// connection's limit) until it is ready. The state's callbacks serve it.
std::expected<pa_stream*, std::string> open_on(Connection& c, const OpenRequest& request, StreamState* state) {
  const Deadline deadline(c);
  pa_stream* stream = pa_stream_new(c.context, request.playback ? "Brisel playback" : "Brisel capture", &request.spec, nullptr);
  if (!stream) return std::unexpected("Failed to create the audio stream: " + c.error_text());
  pa_stream_set_state_callback(stream, on_stream_state, state);
  if (request.playback) {
    pa_stream_set_write_callback(stream, on_stream_write, state);
  } else {
    pa_stream_set_read_callback(stream, on_stream_read, state);
  }
  if (request.playback_stream) pa_stream_set_monitor_stream(stream, *request.playback_stream);

  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength =
      request.playback ? static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec * 2, &request.spec)) : static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize =
      request.playback ? static_cast<std::uint32_t>(-1) : static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &request.spec));
  // A stream stays on its device: when the device goes, the stream ends and its owner is told,
  // rather than being moved silently to some other device.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  const int connected = request.playback
                            ? pa_stream_connect_playback(stream, request.device_id.c_str(), &attributes, flags, nullptr, nullptr)
                            : pa_stream_connect_record(stream, request.device_id.c_str(), &attributes, flags);
  if (connected < 0) {
    const auto text = c.error_text();
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_unref(stream);
    return std::unexpected("Failed to open the audio stream on " + request.device_id + ": " + text);
  }
  for (;;) {
    const auto now = pa_stream_get_state(stream);
    if (now == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(now) || deadline.passed()) {
      const auto text = c.error_text();
      if (PA_STREAM_IS_GOOD(now)) pa_stream_disconnect(stream);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_unref(stream);
      return std::unexpected("Failed to open the audio stream on " + request.device_id + ": " + text);
    }
    pa_threaded_mainloop_wait(c.loop);
  }
  return stream;
}

class PulseStream;

// The host's open streams, for the reconnector. Lock order: this mutex, then a stream's own, then
// a loop's.
struct StreamRegistry {
  std::mutex mutex;
  std::set<PulseStream*> streams;
};

class PulseStream : public audio_host::Stream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, pa_stream* stream, std::unique_ptr<StreamState> state, OpenRequest request,
              std::shared_ptr<StreamRegistry> registry)
      : connection_(std::move(connection)), stream_(stream), state_(std::move(state)), request_(std::move(request)), registry_(std::move(registry)) {
    std::lock_guard lock(registry_->mutex);
    registry_->streams.insert(this);
  }

  ~PulseStream() override {
    {
      // Once out of the registry the reconnector cannot be reopening it.
      std::lock_guard lock(registry_->mutex);
      registry_->streams.erase(this);
    }
    std::lock_guard lock(mutex_);
    detach();
    state_.reset();
  }

  std::expected<void, std::string> play() override { return cork(false); }
  std::expected<void, std::string> pause() override { return cork(true); }

  // After the server came back (the registry locked): a stream whose connection went away is
  // opened again on `fresh`, with the same callbacks, and plays if its owner wanted it playing.
  // Whether it was reopened; a stream that cannot be opened again tells its owner that the
  // device is gone.
  bool reopen_on(const std::shared_ptr<Connection>& fresh) {
    std::lock_guard lock(mutex_);
    if (connection_ == fresh) return false;
    {
      LoopLock loop_lock(connection_->loop);
      if (PA_CONTEXT_IS_GOOD(pa_context_get_state(connection_->context))) return false;
    }
    detach();
    connection_ = fresh;
    std::string failure;
    {
      LoopLock loop_lock(fresh->loop);
      state_->loop = fresh->loop;
      state_->ready_seen = false;
      state_->paused = true;
      auto opened = open_on(*fresh, request_, state_.get());
      if (opened) {
        stream_ = *opened;
        // Still corked: the owner hears of the reopening before any data of the new stream.
        if (state_->input.resumed) state_->input.resumed();
        if (state_->wanted_playing) {
          state_->paused = false;
          if (!wait_for(*fresh, pa_stream_cork(stream_, 0, on_success, fresh->loop))) {
            state_->paused = true;
            failure = "Failed to start the audio stream: " + fresh->error_text();
          }
        }
      } else {
        failure = opened.error();
      }
    }
    if (failure.empty()) {
      brisel_core::log::info(kTarget, "Opened the audio stream on {} again after the sound server came back", request_.device_id);
      return true;
    }
    brisel_core::log::warn(kTarget, "Could not open the audio stream on {} again: {}", request_.device_id, failure);
    const audio_host::StreamError gone(audio_host::StreamFailure::DeviceGone,
                                       "The audio device is no longer available (it did not come back with the sound server)");
    if (state_->input.error) state_->input.error(gone);
    if (state_->output.error) state_->output.error(gone);
    return false;
  }

 private:
  // Closes the server's stream, if any; no callback reaches the state afterwards.
  void detach() {
    if (!stream_) return;
    LoopLock loop_lock(connection_->loop);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  std::expected<void, std::string> cork(bool paused) {
    std::lock_guard guard(mutex_);
    LoopLock lock(connection_->loop);
    state_->wanted_playing = !paused;
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(std::string("The audio stream is no longer open"));
    state_->paused = paused;
    pa_operation* operation = pa_stream_cork(stream_, paused ? 1 : 0, on_success, connection_->loop);
    if (!wait_for(*connection_, operation)) {
      return std::unexpected((paused ? "Failed to pause the audio stream: " : "Failed to start the audio stream: ") + connection_->error_text());
    }
    return {};
  }

  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  pa_stream* stream_;
  std::unique_ptr<StreamState> state_;
  OpenRequest request_;
  std::shared_ptr<StreamRegistry> registry_;
};

class PulseSubscription : public audio_host::Subscription {
 public:
  PulseSubscription(std::shared_ptr<Subscribers> subscribers, std::uint64_t id) : subscribers_(std::move(subscribers)), id_(id) {}
  ~PulseSubscription() override {
    std::lock_guard lock(subscribers_->mutex);
    subscribers_->callbacks.erase(id_);
  }

 private:
  std::shared_ptr<Subscribers> subscribers_;
  std::uint64_t id_;
};

class PulseHost : public AudioHost {
 public:
  PulseHost(std::string application_name, PulseOptions options)
      : application_name_(std::move(application_name)), options_(std::move(options)) {
    reconnector_ = std::thread([this] { reconnect_loop(); });
  }

  ~PulseHost() override {
    {
      std::lock_guard lock(lost_->mutex);
      lost_->stopping = true;
    }
    lost_->wake.notify_all();
    reconnector_.join();
  }
  PulseHost(const PulseHost&) = delete;
  PulseHost& operator=(const PulseHost&) = delete;

  std::expected<std::vector<DeviceInfo>, std::string> devices() override {
    auto connection = connection_now();
    if (!connection) return std::unexpected(connection.error());
    auto& c = **connection;
    LoopLock lock(c.loop);
    DeviceList sources{c.loop, {}};
    if (!wait_for(c, pa_context_get_source_info_list(c.context, on_source_info, &sources))) {
      return std::unexpected("Failed to list the audio devices: " + c.error_text());
    }
    DeviceList sinks{c.loop, {}};
    if (!wait_for(c, pa_context_get_sink_info_list(c.context, on_sink_info, &sinks))) {
      return std::unexpected("Failed to list the audio devices: " + c.error_text());
    }
    auto all = std::move(sources.devices);
    for (auto& sink : sinks.devices) all.push_back(std::move(sink));
    return all;
  }

  std::expected<std::optional<DeviceInfo>, std::string> default_input_device() override { return default_device(false); }
  std::expected<std::optional<DeviceInfo>, std::string> default_output_device() override { return default_device(true); }

  std::expected<std::unique_ptr<audio_host::Stream>, std::string> build_input_stream(const DeviceInfo& device, const StreamConfig& config,
                                                                                     InputCallbacks callbacks) override {
    // What a device that plays is heard through is its monitor.
    const std::string source = device.can_record ? device.id : device.id + ".monitor";
    auto state = std::make_unique<StreamState>();
    state->input = std::move(callbacks);
    return open(source, std::nullopt, config, std::move(state), false);
  }

  std::expected<std::unique_ptr<audio_host::Stream>, std::string> build_output_stream(const DeviceInfo& device, const StreamConfig& config,
                                                                                      OutputCallbacks callbacks) override {
    auto state = std::make_unique<StreamState>();
    state->output = std::move(callbacks);
    return open(device.id, std::nullopt, config, std::move(state), true);
  }

  std::expected<std::unique_ptr<audio_host::Stream>, std::string> build_monitor_stream(std::string_view output_id,
                                                                                       std::optional<std::uint32_t> playback_stream,
                                                                                       const StreamConfig& config,
                                                                                       InputCallbacks callbacks) override {
    auto state = std::make_unique<StreamState>();
    state->input = std::move(callbacks);
    return open(std::string(output_id) + ".monitor", playback_stream, config, std::move(state), false);
  }

  std::expected<std::vector<PlaybackStream>, std::string> playback_streams() override {
    auto connection = connection_now();
    if (!connection) return std::unexpected(connection.error());
    auto& c = **connection;
    LoopLock lock(c.loop);
    SinkNames sinks{c.loop, {}};
    if (!wait_for(c, pa_context_get_sink_info_list(c.context, on_sink_name, &sinks))) {
      return std::unexpected("Failed to list the audio devices: " + c.error_text());
    }
    PlaybackList list{c.loop, {}};
    if (!wait_for(c, pa_context_get_sink_input_info_list(c.context, on_sink_input_info, &list))) {
      return std::unexpected("Failed to list the playing streams: " + c.error_text());
    }
    std::vector<PlaybackStream> streams;
    for (auto& [sink, stream] : list.streams) {
      if (auto it = sinks.names.find(sink); it != sinks.names.end()) stream.device_id = it->second;
      streams.push_back(std::move(stream));
    }
    return streams;
  }

  std::unique_ptr<audio_host::Subscription> subscribe(std::function<void(Change)> callback) override {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(subscribers_->mutex);
      id = subscribers_->next_id++;
      subscribers_->callbacks.emplace(id, std::move(callback));
    }
    // Connect now, so that changes flow from the start even before any other call.
    if (auto connection = connection_now(); !connection) {
      brisel_core::log::warn(kTarget, "The sound server cannot be reached yet: {}", connection.error());
    }
    return std::make_unique<PulseSubscription>(subscribers_, id);
  }

 private:
  // The live connection, made (again) when there is none or the server went away.
  std::expected<std::shared_ptr<Connection>, std::string> connection_now() {
    std::lock_guard lock(mutex_);
    if (connection_) {
      bool ready = false;
      {
        LoopLock loop_lock(connection_->loop);
        ready = connection_->ready();
      }
      if (ready) return connection_;
      connection_.reset();
    }
    auto connection = std::make_shared<Connection>();
    connection->subscribers = subscribers_;
    connection->lost = lost_;
    connection->limit = options_.call_limit;
    if (auto error = connect(*connection, application_name_, options_.server)) return std::unexpected(*error);
    connection_ = connection;
    return connection;
  }

  std::expected<std::optional<DeviceInfo>, std::string> default_device(bool output) {
    ServerDefaults defaults{nullptr, {}, {}};
    {
      auto connection = connection_now();
      if (!connection) return std::unexpected(connection.error());
      auto& c = **connection;
      LoopLock lock(c.loop);
      defaults.loop = c.loop;
      if (!wait_for(c, pa_context_get_server_info(c.context, on_server_info, &defaults))) {
        return std::unexpected("Failed to read the sound server's defaults: " + c.error_text());
      }
    }
    const std::string& wanted = output ? defaults.sink : defaults.source;
    if (wanted.empty()) return std::optional<DeviceInfo>();
    auto all = devices();
    if (!all) return std::unexpected(all.error());
    for (auto& device : *all) {
      if (device.id == wanted && (output ? device.can_play : device.can_record)) return std::optional<DeviceInfo>(std::move(device));
    }
    return std::optional<DeviceInfo>();
  }

  std::expected<std::unique_ptr<audio_host::Stream>, std::string> open(const std::string& device_id,
                                                                       std::optional<std::uint32_t> playback_stream,
                                                                       const StreamConfig& config, std::unique_ptr<StreamState> state,
                                                                       bool playback) {
    const auto format = pulse_format(config.sample_format);
    if (!format) {
      return std::unexpected(std::string("The sound server does not take samples of format ") +
                             std::string(audio_host::sample_format_name(config.sample_format)));
    }
    const pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return std::unexpected("The stream configuration is not supported: " + std::to_string(config.channels) + " channels at " +
                             std::to_string(config.sample_rate) + " Hz");
    }
    auto connection = connection_now();
    if (!connection) return std::unexpected(connection.error());
    auto c = *connection;
    state->loop = c->loop;
    state->frame_bytes = pa_frame_size(&spec);
    OpenRequest request{device_id, playback_stream, spec, playback};
    std::expected<pa_stream*, std::string> opened;
    {
      LoopLock lock(c->loop);
      opened = open_on(*c, request, state.get());
    }
    if (!opened) return std::unexpected(opened.error());
    // Registered with the loop unlocked (the registry comes first in the lock order).
    return std::unique_ptr<audio_host::Stream>(std::make_unique<PulseStream>(c, *opened, std::move(state), std::move(request), streams_));
  }

  // Whether anything would notice the server coming back: an open stream or a subscriber.
  bool anything_uses_the_server() {
    {
      std::lock_guard lock(streams_->mutex);
      if (!streams_->streams.empty()) return true;
    }
    std::lock_guard lock(subscribers_->mutex);
    return !subscribers_->callbacks.empty();
  }

  // Runs on the host's own thread. After a connection went away it connects again with a
  // doubling back-off, opens the streams that lost their server again on the new connection (its
  // subscription already made), and tells the subscribers to look at the devices again. It gives
  // up once nothing uses the server any more; the next call then connects as usual.
  void reconnect_loop() {
    std::unique_lock lock(lost_->mutex);
    for (;;) {
      lost_->wake.wait(lock, [&] { return lost_->lost || lost_->stopping; });
      if (lost_->stopping) return;
      lost_->lost = false;
      brisel_core::log::warn(kTarget, "The connection to the sound server was lost; connecting again");
      for (auto delay = kFirstRetry;; delay = std::min(delay * 2, kLongestRetry)) {
        if (lost_->wake.wait_for(lock, delay, [&] { return lost_->stopping; })) return;
        lock.unlock();
        bool back = false;
        if (!anything_uses_the_server()) {
          brisel_core::log::info(kTarget, "Nothing uses the sound server; the next call connects again");
          back = true;
        } else if (auto connection = connection_now(); connection) {
          std::size_t reopened = 0;
          {
            std::lock_guard streams_lock(streams_->mutex);
            for (PulseStream* stream : streams_->streams) reopened += stream->reopen_on(*connection) ? 1 : 0;
          }
          brisel_core::log::info(kTarget, "Connected to the sound server again; {} stream(s) opened again", reopened);
          subscribers_->dispatch(Change::DeviceAdded);
          subscribers_->dispatch(Change::DefaultsChanged);
          back = true;
        } else {
          brisel_core::log::debug(kTarget, "The sound server cannot be reached yet: {}", connection.error());
        }
        lock.lock();
        if (back) break;
      }
    }
  }

  std::string application_name_;
  PulseOptions options_;
  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();
  std::shared_ptr<StreamRegistry> streams_ = std::make_shared<StreamRegistry>();
  std::shared_ptr<LostSignal> lost_ = std::make_shared<LostSignal>();
  // Last: it runs on the members above.
  std::thread reconnector_;
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_audio_host(std::string application_name, PulseOptions options) {
  return std::make_shared<PulseHost>(std::move(application_name), std::move(options));
}

}  // namespace app_lib::platform::pulse_audio
