/*
 * Opens a system-audio capture and moves its samples from the capture's channel into lists on a
 * second channel, which the returned stream object reads. A blocking task owns the capture and
 * does the moving; the stream object holds only the receiving end and a control block shared with
 * the task. Dropping the object sets the stop flag there and wakes the task, which sends what it
 * has gathered and ends, closing the capture with it.
 */
#include "audio/capture/system.h"

#include "audio/capture/core_audio.h"
#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "log/log.h"

namespace app_lib::audio::capture::system {

namespace ah = platform::audio_host;
using core_audio::CoreAudioCapture;
using core_audio::CoreAudioStream;
using core_audio::TapChannel;

namespace {
constexpr auto kTarget = "app_lib::audio::capture::system";
constexpr std::size_t kBatch = 1024;
constexpr std::chrono::milliseconds kIdleWait{100};
}  // namespace

// Shared by the stream object and the reader task, so it lives until both have let go of it. The
// channel must be set before the task starts and is not replaced afterwards; only the flag
// changes, hence the atomic.
struct ReaderControl {
  std::atomic<bool> stop{false};
  std::shared_ptr<TapChannel> channel;
};

SystemAudioStream::SystemAudioStream(std::shared_ptr<ReaderControl> control, shell::Receiver<std::vector<float>> samples,
                                     std::uint32_t sample_rate)
    : control_(std::move(control)), samples_(std::move(samples)), sample_rate_(sample_rate) {}

// The flag is set before the interrupt, so a reader woken by it finds the stop on its next check.
// The destructor does not wait for the task to end.
SystemAudioStream::~SystemAudioStream() {
  if (!control_) return;  // moved from
  control_->stop.store(true);
  control_->channel->interrupt();
}

std::expected<std::vector<std::string>, std::string> SystemAudioCapture::list_system_devices(ah::AudioHost& host) {
  auto all = host.devices();
  if (!all) return std::unexpected("Failed to enumerate output devices: " + all.error());
  std::vector<std::string> names;
  for (const auto& device : *all) {
    if (device.can_play) names.push_back(device.name);
  }
  return names;
}

std::expected<SystemAudioStream, std::string> SystemAudioCapture::start_system_audio_capture(shell::Runtime& runtime,
                                                                                             ah::AudioHost& host) {
  brisel_core::log::info(kTarget, "Starting Core Audio system capture (macOS)");
  auto tap = CoreAudioCapture::create(host);
  if (!tap) return std::unexpected(tap.error());
  auto running = std::move(*tap).stream();
  if (!running) return std::unexpected(running.error());
  // Rate and channel are taken here because the capture itself moves into the task below.
  const std::uint32_t rate = (*running)->sample_rate();

  auto [sender, receiver] = shell::unbounded_channel<std::vector<float>>();
  auto control = std::make_shared<ReaderControl>();
  control->channel = (*running)->shared_channel();
  runtime.spawn_blocking([control, stream = std::move(*running), sender = std::move(sender)]() mutable {
    std::vector<float> batch;
    batch.reserve(kBatch);
    TapChannel& channel = stream->channel();
    for (;;) {
      // Checked before each sample, so a stop leaves unread whatever the channel still holds; the
      // samples already in the batch go out after the loop.
      if (control->stop.load()) break;
      float sample = 0.0f;
      const auto polled = channel.poll(sample);
      if (polled == TapChannel::Poll::Pending) {
        channel.wait(kIdleWait);
        continue;
      }
      if (polled == TapChannel::Poll::Ended) {
        if (const auto reason = channel.end_reason(); !reason.empty()) {
          brisel_core::log::error(kTarget, "System audio capture stopped for good: {}", reason);
        }
        break;
      }
      batch.push_back(sample);
      // With 2500 samples before the end, two lists of 1024 go out here and the last 452 follow
      // after the loop.
      if (batch.size() == kBatch) {
        if (!sender.send(batch)) return;  // nobody reads any more
        batch.clear();
      }
    }
    if (!batch.empty()) sender.send(std::move(batch));
  });
  brisel_core::log::info(kTarget, "Core Audio system capture started successfully");
  return SystemAudioStream(std::move(control), std::move(receiver), rate);
}

std::expected<std::string, std::string> start_system_audio_capture_command(shell::Runtime& runtime, ah::AudioHost& host) {
  auto started = SystemAudioCapture::start_system_audio_capture(runtime, host);
  // Success means only that the capture opened: no sample is read, so silence passes too.
  if (!started) return std::unexpected("Failed to start system audio capture: " + started.error());
  // A test that the path works: the capture closes again at once.
  return std::string("System audio capture started successfully");
}

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("start_system_audio_capture_command", ipc::Mode::Async, ipc::Area::Audio, [](shell::AppHandle& app) {
    return start_system_audio_capture_command(app.runtime(), *ah::default_host());
  }));
}

}  // namespace app_lib::audio::capture::system
