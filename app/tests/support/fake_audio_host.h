// An audio host the test arranges: its devices, defaults and playing streams, failures on demand,
// and streams the test drives by hand (buffers, errors, disconnects) on the test's own thread.
//
//   auto host = std::make_shared<FakeAudioHost>();
//   host->add(FakeAudioHost::input("Desk Mic", "mic"));
//   host->default_input = "mic";
//   ... open a capture on it ...
//   host->deliver_floats("mic", samples);
//   host->disconnect("mic");
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_host.h"

namespace app_lib::test_support {

namespace ah = platform::audio_host;

class FakeAudioHost : public ah::AudioHost {
 public:
  enum class Kind { Input, Output, Monitor };

  // What one open stream was opened with, as the test sees it.
  struct OpenStream {
    Kind kind = Kind::Input;
    std::string device_id;
    std::optional<std::uint32_t> playback_stream;
    ah::StreamConfig config;
    bool playing = false;
  };

  static ah::DeviceInfo input(std::string name, std::string id, std::uint16_t channels = 1, std::uint32_t rate = 48000,
                              ah::SampleFormat format = ah::SampleFormat::F32) {
    ah::DeviceInfo d;
    d.name = std::move(name);
    d.id = std::move(id);
    d.can_record = true;
    d.default_input = ah::StreamConfig{channels, rate, format};
    return d;
  }
  static ah::DeviceInfo output(std::string name, std::string id, std::uint16_t channels = 2, std::uint32_t rate = 48000,
                               ah::SampleFormat format = ah::SampleFormat::F32) {
    ah::DeviceInfo d;
    d.name = std::move(name);
    d.id = std::move(id);
    d.can_play = true;
    d.default_output = ah::StreamConfig{channels, rate, format};
    return d;
  }

  // --- arranged by the test (guarded by `mutex`, which the setters below take) ---
  std::mutex mutex;
  std::vector<ah::DeviceInfo> device_list;
  std::optional<std::string> default_input;   // a device id
  std::optional<std::string> default_output;  // a device id
  std::vector<ah::PlaybackStream> playing;
  // Answered as the default input while set, though no device of that name is listed: a server
  // whose default has not caught up with a removal.
  std::optional<std::string> stale_default_input;
  std::optional<std::string> devices_error;   // devices() and the defaults fail with it
  std::optional<std::string> build_error;     // every stream build fails with it
  std::optional<std::string> play_error;      // every play() fails with it

  void add(ah::DeviceInfo device) {
    std::lock_guard lock(mutex);
    device_list.push_back(std::move(device));
  }
  void set_playing(std::vector<ah::PlaybackStream> streams) {
    std::lock_guard lock(mutex);
    playing = std::move(streams);
  }

  // --- driving open streams ---

  // Hands the bytes to every playing input or monitor stream on the device; the number reached.
  int deliver(const std::string& device_id, std::span<const std::byte> bytes) {
    std::lock_guard lock(streams_->mutex);
    int reached = 0;
    for (auto& [id, stream] : streams_->open) {
      if (stream.info.device_id == device_id && stream.info.playing && stream.info.kind != Kind::Output && stream.callbacks.data) {
        stream.callbacks.data(bytes);
        ++reached;
      }
    }
    return reached;
  }
  int deliver_floats(const std::string& device_id, std::span<const float> samples) {
    return deliver(device_id, std::as_bytes(samples));
  }
  // Asks every playing output stream on the device for `bytes` bytes and returns what it wrote;
  // empty while no output stream on the device is playing (an open stream may not have started yet).
  std::vector<std::byte> pull(const std::string& device_id, std::size_t bytes) {
    std::lock_guard lock(streams_->mutex);
    std::vector<std::byte> buffer(bytes, std::byte{0x7f});
    bool reached = false;
    for (auto& [id, stream] : streams_->open) {
      if (stream.info.device_id == device_id && stream.info.playing && stream.info.kind == Kind::Output && stream.output.data) {
        stream.output.data(buffer);
        reached = true;
      }
    }
    if (!reached) buffer.clear();
    return buffer;
  }
  // Reports an error on every stream of the device, as a running stream would.
  void fail(const std::string& device_id, ah::StreamFailure kind, const std::string& text) {
    const ah::StreamError error(kind, text);
    std::lock_guard lock(streams_->mutex);
    for (auto& [id, stream] : streams_->open) {
      if (stream.info.device_id != device_id) continue;
      if (stream.callbacks.error) stream.callbacks.error(error);
      if (stream.output.error) stream.output.error(error);
    }
  }
  // The device goes away: its streams are paused, then told, as the sound server's host does.
  void disconnect(const std::string& device_id) {
    {
      std::lock_guard lock(mutex);
      std::erase_if(device_list, [&](const ah::DeviceInfo& d) { return d.id == device_id; });
    }
    {
      std::lock_guard lock(streams_->mutex);
      for (auto& [id, stream] : streams_->open) {
        if (stream.info.device_id == device_id) stream.info.playing = false;
      }
    }
    fail(device_id, ah::StreamFailure::DeviceGone, "The audio device is no longer available (it was removed)");
    change(ah::Change::DeviceRemoved);
  }
  // Tells every subscriber.
  void change(ah::Change what) {
    std::lock_guard lock(subscribers_->mutex);
    for (auto& [id, callback] : subscribers_->callbacks) callback(what);
  }

  std::vector<OpenStream> open_streams() const {
    std::lock_guard lock(streams_->mutex);
    std::vector<OpenStream> out;
    for (auto& [id, stream] : streams_->open) out.push_back(stream.info);
    return out;
  }
  std::size_t subscriber_count() const {
    std::lock_guard lock(subscribers_->mutex);
    return subscribers_->callbacks.size();
  }

  // --- the host ---

  std::expected<std::vector<ah::DeviceInfo>, std::string> devices() override {
    std::lock_guard lock(mutex);
    if (devices_error) return std::unexpected(*devices_error);
    std::vector<ah::DeviceInfo> out;
    for (auto& d : device_list) if (d.can_record) out.push_back(d);
    for (auto& d : device_list) if (!d.can_record) out.push_back(d);
    return out;
  }
  std::expected<std::optional<ah::DeviceInfo>, std::string> default_input_device() override { return find_default(true); }
  std::expected<std::optional<ah::DeviceInfo>, std::string> default_output_device() override { return find_default(false); }

  std::expected<std::unique_ptr<ah::Stream>, std::string> build_input_stream(const ah::DeviceInfo& device, const ah::StreamConfig& config,
                                                                             ah::InputCallbacks callbacks) override {
    return open(device.can_record ? Kind::Input : Kind::Monitor, device.id, std::nullopt, config, std::move(callbacks), {});
  }
  std::expected<std::unique_ptr<ah::Stream>, std::string> build_output_stream(const ah::DeviceInfo& device, const ah::StreamConfig& config,
                                                                              ah::OutputCallbacks callbacks) override {
    return open(Kind::Output, device.id, std::nullopt, config, {}, std::move(callbacks));
  }
  std::expected<std::unique_ptr<ah::Stream>, std::string> build_monitor_stream(std::string_view output_id,
                                                                               std::optional<std::uint32_t> playback_stream,
                                                                               const ah::StreamConfig& config,
                                                                               ah::InputCallbacks callbacks) override {
    return open(Kind::Monitor, std::string(output_id), playback_stream, config, std::move(callbacks), {});
  }
  std::expected<std::vector<ah::PlaybackStream>, std::string> playback_streams() override {
    std::lock_guard lock(mutex);
    if (devices_error) return std::unexpected(*devices_error);
    return playing;
  }
  std::unique_ptr<ah::Subscription> subscribe(std::function<void(ah::Change)> callback) override {
    std::lock_guard lock(subscribers_->mutex);
    const auto id = subscribers_->next++;
    subscribers_->callbacks.emplace(id, std::move(callback));
    return std::make_unique<FakeSubscription>(subscribers_, id);
  }

 private:
  struct Entry {
    OpenStream info;
    ah::InputCallbacks callbacks;
    ah::OutputCallbacks output;
  };
  struct Streams {
    mutable std::mutex mutex;
    std::map<int, Entry> open;
    int next = 1;
  };
  struct Subscribers {
    mutable std::mutex mutex;
    std::map<int, std::function<void(ah::Change)>> callbacks;
    int next = 1;
  };

  class FakeStream : public ah::Stream {
   public:
    // The host outlives its streams in every test.
    FakeStream(std::shared_ptr<Streams> streams, int id, FakeAudioHost* host) : streams_(std::move(streams)), id_(id), host_(host) {}
    ~FakeStream() override {
      std::lock_guard lock(streams_->mutex);
      streams_->open.erase(id_);
    }
    std::expected<void, std::string> play() override {
      {
        std::lock_guard lock(host_->mutex);
        if (host_->play_error) return std::unexpected(*host_->play_error);
      }
      return set(true);
    }
    std::expected<void, std::string> pause() override { return set(false); }

   private:
    std::expected<void, std::string> set(bool playing) {
      std::lock_guard lock(streams_->mutex);
      auto it = streams_->open.find(id_);
      if (it == streams_->open.end()) return std::unexpected(std::string("The audio stream is no longer open"));
      it->second.info.playing = playing;
      return {};
    }
    std::shared_ptr<Streams> streams_;
    int id_;
    FakeAudioHost* host_;
  };

  class FakeSubscription : public ah::Subscription {
   public:
    FakeSubscription(std::shared_ptr<Subscribers> subscribers, int id) : subscribers_(std::move(subscribers)), id_(id) {}
    ~FakeSubscription() override {
      std::lock_guard lock(subscribers_->mutex);
      subscribers_->callbacks.erase(id_);
    }

   private:
    std::shared_ptr<Subscribers> subscribers_;
    int id_;
  };

  std::expected<std::optional<ah::DeviceInfo>, std::string> find_default(bool input) {
    std::lock_guard lock(mutex);
    if (devices_error) return std::unexpected(*devices_error);
    if (input && stale_default_input) {
      ah::DeviceInfo stale = FakeAudioHost::input(*stale_default_input, "stale:" + *stale_default_input);
      return std::optional<ah::DeviceInfo>(std::move(stale));
    }
    const auto& wanted = input ? default_input : default_output;
    if (!wanted) return std::optional<ah::DeviceInfo>();
    for (auto& d : device_list) {
      if (d.id == *wanted && (input ? d.can_record : d.can_play)) return std::optional<ah::DeviceInfo>(d);
    }
    return std::optional<ah::DeviceInfo>();
  }

  std::expected<std::unique_ptr<ah::Stream>, std::string> open(Kind kind, std::string device_id, std::optional<std::uint32_t> playback_stream,
                                                               const ah::StreamConfig& config, ah::InputCallbacks input,
                                                               ah::OutputCallbacks output) {
    {
      std::lock_guard lock(mutex);
      if (build_error) return std::unexpected(*build_error);
    }
    std::lock_guard lock(streams_->mutex);
    const int id = streams_->next++;
    streams_->open.emplace(id, Entry{OpenStream{kind, std::move(device_id), playback_stream, config, false}, std::move(input), std::move(output)});
    return std::unique_ptr<ah::Stream>(std::make_unique<FakeStream>(streams_, id, this));
  }

  std::shared_ptr<Streams> streams_ = std::make_shared<Streams>();
  std::shared_ptr<Subscribers> subscribers_ = std::make_shared<Subscribers>();
};

}  // namespace app_lib::test_support
