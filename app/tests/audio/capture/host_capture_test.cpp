// Capture on a fake audio host: device names and lookups, the device list, the back-end setting,
// how each device format reaches the conditioning, which way a stream is opened, disconnects, and
// the ring that carries system audio.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <future>
#include <numeric>
#include <thread>

#include "audio/capture/backend_config.h"
#include "audio/capture/core_audio.h"
#include "audio/devices/device_detection.h"
#include "audio/devices/discovery.h"
#include "audio/capture/stream.h"
#include "audio/fakes.h"
#include "support/eventually.h"
#include "support/fake_audio_host.h"
#include "support/log_capture.h"

namespace app_lib::audio {
namespace {

using namespace std::chrono_literals;
namespace ah = platform::audio_host;
using capture::backend_config::AudioCaptureBackend;
using capture::core_audio::TapChannel;
using devices::configuration::AudioDevice;
using devices::configuration::DeviceType;
using recording_state::AudioError;
using test_support::FakeAudioHost;

// Drives the capture code from a fake audio host that lists devices, opens streams, delivers
// buffers and plays out failures. A buffer goes from the host through an AudioStream to the
// capture's conditioning and ends as chunks in a sink; system audio also passes through a task
// that gathers batches, so those tests poll until the result appears. The choice of back end is
// one setting for the whole process, so tests set it before opening system audio and leave it at
// Core Audio. Streams are stopped before the host and the run time they use go away.
std::vector<float> collected(test::CapturedChunks& sink) {
  std::vector<float> out;
  for (auto& chunk : sink.take()) out.insert(out.end(), chunk.data.begin(), chunk.data.end());
  return out;
}

TEST(AudioDeviceName, ParsesTheKindMarker) {
  // The wanted value holds either the device or the exact error text, so one comparison covers
  // both outcomes.
  struct Case {
    std::string_view text;
    std::expected<AudioDevice, std::string> want;
  };
  // The marker must be the very end of the text. Markers directly after one another all go, but a
  // space between two stops this, so "Desk Mic (input) (input)" keeps its first. Spaces are
  // trimmed from the name only afterwards, which is why a space after the marker is an error.
  // Blank text is told apart from a missing marker.
  const Case cases[] = {
      {"Desk Mic (input)", AudioDevice{"Desk Mic", DeviceType::Input}},
      {"Speakers (output)", AudioDevice{"Speakers", DeviceType::Output}},
      {"Desk Mic (INPUT)", AudioDevice{"Desk Mic", DeviceType::Input}},
      {"Desk Mic (Output)", AudioDevice{"Desk Mic", DeviceType::Output}},
      {"Desk Mic(input)(input)", AudioDevice{"Desk Mic", DeviceType::Input}},
      {"Desk Mic (input) (input)", AudioDevice{"Desk Mic (input)", DeviceType::Input}},
      {"(input)", AudioDevice{"", DeviceType::Input}},
      {"Desk Mic (input) ", std::unexpected(std::string("Device type (input/output) not specified in the name"))},
      {"Desk Mic", std::unexpected(std::string("Device type (input/output) not specified in the name"))},
      {"   ", std::unexpected(std::string("Device name cannot be empty"))},
      {"", std::unexpected(std::string("Device name cannot be empty"))},
  };
  for (const auto& c : cases) EXPECT_EQ(AudioDevice::from_name(c.text), c.want) << c.text;
  // The name is written without its marker, since the kind has its own field. The JSON library
  // sorts the keys, which gives the fixed order.
  EXPECT_EQ(AudioDevice({"Desk Mic", DeviceType::Input}).to_json().dump(), R"({"device_type":"Input","name":"Desk Mic"})");
}

TEST(AudioDeviceName, LooksUpTheExactNameOfTheRightKindWithItsDefaultConfiguration) {
  FakeAudioHost host;
  // The output of the same name is added first, so a lookup by name alone would return it for the
  // input too.
  host.add(FakeAudioHost::output("Twin", "out-1", 2, 44100));
  host.add(FakeAudioHost::input("Twin", "in-1", 1, 16000, ah::SampleFormat::I16));
  host.add(FakeAudioHost::input("Twin", "in-2"));

  auto input = devices::configuration::get_device_and_config(host, {"Twin", DeviceType::Input});
  ASSERT_TRUE(input);
  EXPECT_EQ(input->first.id, "in-1");  // the first of two with one name
  // The configuration is that of the device found, not a general default.
  EXPECT_EQ(input->second, (ah::StreamConfig{1, 16000, ah::SampleFormat::I16}));
  auto output = devices::configuration::get_device_and_config(host, {"Twin", DeviceType::Output});
  ASSERT_TRUE(output);
  EXPECT_EQ(output->first.id, "out-1");
  EXPECT_EQ(output->second.sample_rate, 44100u);

  // Neither case nor a trailing space is forgiven, and the message repeats the name as it was
  // asked for.
  EXPECT_EQ(devices::configuration::get_device_and_config(host, {"twin", DeviceType::Input}).error(), "Device not found: twin");
  EXPECT_EQ(devices::configuration::get_device_and_config(host, {"Twin ", DeviceType::Output}).error(), "Device not found: Twin ");
  // A host that cannot list its devices is reported in its own words, not as a device that was not
  // found.
  host.devices_error = "server gone";
  EXPECT_EQ(devices::configuration::get_device_and_config(host, {"Twin", DeviceType::Input}).error(), "server gone");
}

TEST(DeviceList, InputsFirstThenOutputsWithSpeakersLast) {
  FakeAudioHost host;
  // The speakers are added first of all and must still come last, so the list cannot simply be in
  // host order. The inputs do keep the order in which the host has them.
  host.add(FakeAudioHost::output("Built-in Speakers", "spk"));
  host.add(FakeAudioHost::output("USB Headset", "hs-out"));
  host.add(FakeAudioHost::input("USB Headset", "hs-in"));
  host.add(FakeAudioHost::input("Built-in Microphone", "mic"));
  auto list = devices::discovery::list_audio_devices(host);
  ASSERT_TRUE(list);
  const std::vector<AudioDevice> want = {{"USB Headset", DeviceType::Input},
                                         {"Built-in Microphone", DeviceType::Input},
                                         {"USB Headset", DeviceType::Output},
                                         {"Built-in Speakers", DeviceType::Output}};
  EXPECT_EQ(*list, want);
  host.devices_error = "Connection refused";
  EXPECT_EQ(devices::discovery::list_audio_devices(host).error(), "Connection refused");
}

TEST(CaptureBackend, ParsesItsNamesInAnyCaseAndStartsAsCoreAudio) {
  using capture::backend_config::from_string;
  // Relies on the setting being untouched or put back, as it is shared by all tests in the
  // process.
  EXPECT_EQ(capture::backend_config::BACKEND_CONFIG().get(), AudioCaptureBackend::CoreAudio);
  // Case is ignored and an underscore is accepted in "core_audio", but spaces, hyphens and
  // abbreviations are not, and nothing is trimmed. An unknown name gives no value instead of a
  // default.
  const std::pair<std::string_view, std::optional<AudioCaptureBackend>> cases[] = {
      {"screencapturekit", AudioCaptureBackend::ScreenCaptureKit},
      {"ScreenCaptureKit", AudioCaptureBackend::ScreenCaptureKit},
      {"screencapture\u212Ait", AudioCaptureBackend::ScreenCaptureKit},  // the Kelvin sign lower-cases to "k"
      {"COREAUDIO", AudioCaptureBackend::CoreAudio},
      {"Core_Audio", AudioCaptureBackend::CoreAudio},
      {"core audio", std::nullopt},
      {"core-audio", std::nullopt},
      {" coreaudio", std::nullopt},
      {"sck", std::nullopt},
      {"", std::nullopt},
      {"cor\xC3\xA9""audio", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(from_string(text), want) << text;
}

// A capture of system audio on a fake host: device formats, as a stream delivers them.
struct FormatCase {
  ah::SampleFormat format;
  // The samples as raw memory in the machine's byte order, which is how the host hands a buffer
  // over.
  std::vector<std::byte> bytes;
  std::vector<float> want;
};

// Copies the values byte for byte, so T must be a plain number type: two 16-bit values become four
// bytes.
template <typename T>
std::vector<std::byte> bytes_of(std::initializer_list<T> values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

TEST(AudioStream, EachSupportedDeviceFormatReachesTheConditioningAsFloats) {
  // Integers are divided by their largest positive value, so full scale is exactly 1 and the
  // lowest value falls slightly below -1: -128 / 127 is about -1.008. For 32 bits that excess is
  // lost in float rounding. Floats pass unclipped, as -1.5 shows.
  const FormatCase cases[] = {
      {ah::SampleFormat::F32, bytes_of<float>({0.25f, -1.5f}), {0.25f, -1.5f}},
      {ah::SampleFormat::I16, bytes_of<std::int16_t>({-32768, 32767, 0}), {-32768.0f / 32767.0f, 1.0f, 0.0f}},
      {ah::SampleFormat::I32, bytes_of<std::int32_t>({2147483647, -2147483647 - 1}), {1.0f, -1.0f}},
      {ah::SampleFormat::I8, bytes_of<std::int8_t>({-128, 127}), {-128.0f / 127.0f, 1.0f}},
  };
  for (const auto& c : cases) {
    FakeAudioHost host;
    host.add(FakeAudioHost::input("Line In", "line", 1, 48000, c.format));
    test::CapturedChunks sink;
    // Opened as system audio at 48 kHz in mono, so no filter, normaliser, converter or down-mix
    // touches the values and they can be compared exactly.
    pipeline::AudioCapture capture({"Line In", 48000, 1, recording_state::DeviceType::System}, sink.state);
    auto stream = stream::AudioStream::build_stream(host, host.device_list[0], *host.device_list[0].default_input, capture);
    ASSERT_TRUE(stream) << ah::sample_format_name(c.format);
    ASSERT_TRUE((*stream)->play());
    host.deliver("line", c.bytes);
    host.deliver("line", {});  // an empty buffer is still handed on
    auto chunks = sink.take();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].data, c.want) << ah::sample_format_name(c.format);
    EXPECT_TRUE(chunks[1].data.empty());
  }
  // Other formats are refused when the stream is built, before the host opens anything.
  for (const auto format : {ah::SampleFormat::U8, ah::SampleFormat::U16, ah::SampleFormat::F64}) {
    FakeAudioHost host;
    host.add(FakeAudioHost::input("Odd", "odd", 1, 48000, format));
    test::CapturedChunks sink;
    pipeline::AudioCapture capture({"Odd", 48000, 1, recording_state::DeviceType::System}, sink.state);
    auto stream = stream::AudioStream::build_stream(host, host.device_list[0], *host.device_list[0].default_input, capture);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "Unsupported sample format: " + std::string(ah::sample_format_name(format)));
    EXPECT_TRUE(host.open_streams().empty());
  }
}

// The way a stream is opened follows the source and the back end.
TEST(AudioStream, OpensSystemAudioAndMicrophonesTheWayTheBackEndSays) {
  FakeAudioHost host;
  host.add(FakeAudioHost::input("Desk Mic", "mic"));
  // Shares its name with the microphone, so only the kind tells the two apart.
  host.add(FakeAudioHost::output("Desk Mic", "desk-out"));
  host.add(FakeAudioHost::output("Headset", "hs"));
  auto monitor = FakeAudioHost::input("Monitor of Headset", "hs.monitor", 2);
  // Links this input to the output whose sound it carries.
  monitor.monitor_of = "hs";
  host.add(monitor);
  host.default_output = "hs";
  shell::Runtime runtime(2);

  // The first three fields are the request; the last three are what the host must see opened for
  // it.
  struct Case {
    AudioCaptureBackend backend;
    AudioDevice device;
    recording_state::DeviceType source;
    FakeAudioHost::Kind kind;
    std::string device_id;
    ah::StreamConfig config;
  };
  const Case cases[] = {
      // Everything the default output plays, whatever device was named, mixed to mono.
      {AudioCaptureBackend::CoreAudio, {"Desk Mic", DeviceType::Output}, recording_state::DeviceType::System, FakeAudioHost::Kind::Monitor,
       "hs", {1, 48000, ah::SampleFormat::F32}},
      // The named output, by its exact name and kind.
      {AudioCaptureBackend::ScreenCaptureKit, {"Desk Mic", DeviceType::Output}, recording_state::DeviceType::System,
       FakeAudioHost::Kind::Monitor, "desk-out", {2, 48000, ah::SampleFormat::F32}},
      {AudioCaptureBackend::CoreAudio, {"Desk Mic", DeviceType::Input}, recording_state::DeviceType::Microphone,
       FakeAudioHost::Kind::Input, "mic", {1, 48000, ah::SampleFormat::F32}},
  };
  for (const auto& c : cases) {
    // Set before the stream is created, because the way it is opened depends on it.
    capture::backend_config::set_current_backend(c.backend);
    test::CapturedChunks sink;
    auto opened = stream::AudioStream::create(runtime, host, std::make_shared<const AudioDevice>(c.device), sink.state, c.source);
    ASSERT_TRUE(opened) << opened.error();
    auto streams = host.open_streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].kind, c.kind);
    EXPECT_EQ(streams[0].device_id, c.device_id);
    // Core Audio asks for one channel although the monitor has two, while the named output is
    // opened with two.
    EXPECT_EQ(streams[0].config, c.config);
    EXPECT_TRUE(streams[0].playing);
    // Stopping takes the stream over, so it cannot be used afterwards.
    stream::AudioStream::stop(std::move(*opened));
    // System audio is carried by a task, so its stream may close a moment after the stop returns.
    EXPECT_TRUE(test_support::eventually([&] { return host.open_streams().empty(); })) << "the stopped stream is still open";
    EXPECT_TRUE(host.open_streams().empty());
  }
  // Put back for the test that expects the process to start with Core Audio.
  capture::backend_config::set_current_backend(AudioCaptureBackend::CoreAudio);

  test::CapturedChunks sink;
  auto missing = stream::AudioStream::create(runtime, host, std::make_shared<const AudioDevice>(AudioDevice{"desk mic", DeviceType::Input}),
                                             sink.state, recording_state::DeviceType::Microphone);
  EXPECT_EQ(missing.error(), "Device not found: desk mic");
  // The Headset still exists, but this back end records the default output and not the named one,
  // so without a default it cannot start. Each layer puts its own words before the cause.
  host.default_output.reset();
  auto no_output = stream::AudioStream::create(runtime, host, std::make_shared<const AudioDevice>(AudioDevice{"Headset", DeviceType::Output}),
                                               sink.state, recording_state::DeviceType::System);
  EXPECT_EQ(no_output.error(), "Failed to create Core Audio capture: Failed to get default output device: the sound server has no default output device");
  host.default_output = "hs";
  // Here opening succeeds and starting fails. The half-made stream must be closed again, which the
  // last check confirms.
  host.play_error = "refused";
  auto refused = stream::AudioStream::create(runtime, host, std::make_shared<const AudioDevice>(AudioDevice{"Headset", DeviceType::Output}),
                                             sink.state, recording_state::DeviceType::System);
  EXPECT_EQ(refused.error(), "Failed to create Core Audio stream: Failed to start device: refused");
  EXPECT_TRUE(host.open_streams().empty());
}

TEST(AudioStream, AMicrophoneThatGoesAwayIsReportedAsADisconnectAndTheOtherStreamRunsOn) {
  FakeAudioHost host;
  host.add(FakeAudioHost::input("Desk Mic", "mic"));
  host.add(FakeAudioHost::input("Line In", "line"));
  shell::Runtime runtime(2);
  // One sink for each stream, so that an error or a sample reaching the wrong recording would
  // show.
  test::CapturedChunks mic_sink, line_sink;
  auto mic = stream::AudioStream::create(runtime, host, std::make_shared<const AudioDevice>(AudioDevice{"Desk Mic", DeviceType::Input}),
                                         mic_sink.state, recording_state::DeviceType::Microphone);
  auto line = stream::AudioStream::create(runtime, host, std::make_shared<const AudioDevice>(AudioDevice{"Line In", DeviceType::Input}),
                                          line_sink.state, recording_state::DeviceType::Microphone);
  ASSERT_TRUE(mic && line);
  host.disconnect("mic");
  EXPECT_EQ(mic_sink.state->errors(), std::vector{AudioError::DeviceDisconnected});
  // The return value counts the streams that took the buffer: none for the lost microphone, one
  // for the other.
  EXPECT_EQ(host.deliver_floats("mic", std::vector<float>(64, 0.1f)), 0);
  EXPECT_EQ(host.deliver_floats("line", std::vector<float>(64, 0.1f)), 1);
  // The normaliser delays the signal but not the count: 64 samples in give 64 out.
  EXPECT_EQ(collected(line_sink).size(), 64u);
  EXPECT_TRUE(line_sink.state->errors().empty());

  stream::AudioStreamManager manager;
  // The manager takes over both streams, also the one whose device has already gone. The slots do
  // not ask for the source, so a microphone can stand in for system audio here.
  manager.set_mic_stream(std::move(*mic));
  manager.set_system_stream(std::move(*line));
  manager.stop_streams();
  manager.stop_streams();  // harmless when empty
  EXPECT_FALSE(manager.has_mic_stream() || manager.has_system_stream());
  EXPECT_TRUE(host.open_streams().empty());
}

TEST(TapChannel, KeepsWhatFitsAndEndsOnTheEleventhFullCallbackInARow) {
  // The second figure is the ring's capacity in samples; eight makes it overflow after a few
  // writes.
  TapChannel channel(48000, 8);
  // The return value is the number of samples accepted, here all six.
  EXPECT_EQ(channel.process_audio_data(std::vector<float>{1, 2, 3, 4, 5, 6}), 6u);
  // Room for two: the first two are kept, the newest dropped.
  EXPECT_EQ(channel.process_audio_data(std::vector<float>{7, 8, 9, 10}), 2u);
  // A callback that loses only part of its samples counts as an overflow too.
  EXPECT_EQ(channel.consecutive_overflows(), 1u);
  // Nine more callbacks, each refused outright, bring the count to ten, which is still within the
  // limit.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(channel.process_audio_data(std::vector<float>{0}), 0u);
  EXPECT_EQ(channel.consecutive_overflows(), 10u);
  EXPECT_FALSE(channel.terminated());

  // Ten in a row are tolerated; a callback that fits starts the count again.
  float sample = 0;
  // Reading one sample frees exactly one place, so the next write of one sample fits in full and
  // resets the count. The ring is full again after it.
  ASSERT_EQ(channel.poll(sample), TapChannel::Poll::Sample);
  EXPECT_EQ(sample, 1.0f);
  EXPECT_EQ(channel.process_audio_data(std::vector<float>{11}), 1u);
  EXPECT_EQ(channel.consecutive_overflows(), 0u);
  // Had the count not been reset, the first of these ten would have ended the stream.
  for (int i = 0; i < 10; ++i) channel.process_audio_data(std::vector<float>{0});
  EXPECT_FALSE(channel.terminated());
  // Started just before the eleventh overflow, so that it records what the end of the stream logs.
  test_support::LogCapture logs;
  channel.process_audio_data(std::vector<float>{0});
  EXPECT_TRUE(channel.terminated());
  EXPECT_EQ(channel.process_audio_data(std::vector<float>{0}), 0u) << "an ended stream takes nothing more";

  // What was buffered still comes out, in order, then one warning and the end.
  std::vector<float> drained;
  TapChannel::Poll polled;
  while ((polled = channel.poll(sample)) == TapChannel::Poll::Sample) drained.push_back(sample);
  EXPECT_EQ(polled, TapChannel::Poll::Ended);
  // Sample 1 was read earlier, 9 and 10 were dropped when the ring was full, and 11 took the place
  // that 1 had freed.
  EXPECT_EQ(drained, (std::vector<float>{2, 3, 4, 5, 6, 7, 8, 11}));
  // The end is lasting: polling again gives it again, but the warning is not logged a second time.
  EXPECT_EQ(channel.poll(sample), TapChannel::Poll::Ended);
  EXPECT_EQ(logs.count("Stream terminating due to buffer pressure"), 1u);
  // The reason reaches the recording as a stream failure.
  EXPECT_EQ(pipeline::classify_stream_error(channel.end_reason()), AudioError::StreamFailed);
}

TEST(TapChannel, AnEmptyRingWaitsForTheNextWrite) {
  TapChannel channel(48000, 16);
  float sample = 0;
  // An empty ring that is still open is pending, not ended, so the reader knows to wait.
  EXPECT_EQ(channel.poll(sample), TapChannel::Poll::Pending);
  const auto before = std::chrono::steady_clock::now();
  std::thread writer([&] {
    std::this_thread::sleep_for(20ms);
    channel.process_audio_data(std::vector<float>{0.5f});
  });
  channel.wait(5s);
  writer.join();
  // Far below the five seconds allowed, which proves that the write woke the reader and not the
  // time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(channel.poll(sample), TapChannel::Poll::Sample);
  EXPECT_EQ(sample, 0.5f);
}

// System audio follows the default output: a new default is heard from then on, an output that
// goes away (also one that did not come back with a restarted sound server) gives way to the
// default the server falls back to, with one notice to the recording, and only with no output
// left does the stream end, handing on what it held and saying why.
TEST(SystemAudioCapture, FollowsTheDefaultOutputAndEndsOnlyWithNoOutputLeft) {
  // Three ways to lose the output being heard: another one becomes the default while it still
  // exists, it goes away, or the sound server goes and returns without it.
  enum class Change { NewDefault, OutputGone, GoneWithTheServer };
  struct Case {
    // Names the case in each failure message through SCOPED_TRACE.
    const char* what;
    Change change;
    std::optional<std::string> new_default;  // what the server names then
    std::string heard_after;                 // empty: the stream ends
    std::vector<AudioError> notices;
    std::vector<std::string> outages;  // what the recording heard of the source being away
  };
  const Case cases[] = {
      {"a new default output", Change::NewDefault, "spk", "spk", {}, {}},
      {"the heard output goes away", Change::OutputGone, "spk", "spk", {AudioError::DeviceDisconnected}, {}},
      {"the heard output does not come back with the server", Change::GoneWithTheServer, "spk", "spk", {AudioError::DeviceDisconnected},
       {"away", "back"}},
      {"the heard output goes away with no other left", Change::OutputGone, std::nullopt, "", {AudioError::DeviceDisconnected}, {}},
  };
  capture::backend_config::set_current_backend(AudioCaptureBackend::CoreAudio);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAudioHost host;
    // Each output has a monitor of its own, so the capture can move from one to the other.
    for (const std::string id : {"hs", "spk"}) {
      host.add(FakeAudioHost::output(id, id));
      auto monitor = FakeAudioHost::input("Monitor of " + id, id + ".monitor");
      monitor.monitor_of = id;
      host.add(monitor);
    }
    host.default_output = "hs";
    shell::Runtime runtime(2);
    test::CapturedChunks sink;
    auto opened = stream::AudioStream::create(runtime, host, std::make_shared<const AudioDevice>(AudioDevice{"hs", DeviceType::Output}),
                                              sink.state, recording_state::DeviceType::System);
    ASSERT_TRUE(opened) << opened.error();
    // Stopped also when the case fails half-way: a system-audio task left running would hold the
    // run time's end.
    struct StopAtEnd {
      // A reference, so the stream stays where it was opened. The guard is declared only after the
      // check that it holds one, and after the host and run time, so it runs before they are
      // destroyed.
      std::expected<stream::AudioStream, std::string>& opened;
      ~StopAtEnd() { stream::AudioStream::stop(std::move(*opened)); }
    } stop_at_end{opened};
    // Discards what the opening recorded, so that later only the outages caused by the change are
    // compared.
    sink.state->take_outages();
    std::vector<float> heard;
    // Taking chunks empties the sink, so the samples are collected here over repeated polls. The
    // returned total lets the caller wait for a length.
    const auto gather = [&] {
      const auto more = collected(sink);
      heard.insert(heard.end(), more.begin(), more.end());
      return heard.size();
    };
    // With a batch of 1024 this makes 1324 samples: one batch is handed on and 300 stay in the
    // task.
    std::vector<float> before(stream::kSystemBatch + 300);
    // A rising ramp, so that a lost, repeated or misplaced sample changes the sequence. Dividing
    // by a power of two keeps the values exact.
    std::iota(before.begin(), before.end(), 0.0f);
    for (auto& s : before) s /= 4096.0f;
    ASSERT_EQ(host.deliver_floats("hs", before), 1);
    // Waits until the first batch has arrived, so the change below finds the task holding only the
    // remaining 300.
    ASSERT_TRUE(test_support::eventually([&] { return gather() >= stream::kSystemBatch; }));

    {
      // The lock is needed because other threads may be using the host at this moment.
      std::lock_guard lock(host.mutex);
      host.default_output = c.new_default;
    }
    switch (c.change) {
      case Change::NewDefault:
        // Only the default moves; the old output is still there, so the recording gets no error.
        host.change(ah::Change::DefaultsChanged);
        break;
      case Change::OutputGone:
        // The new default is already set, so the capture finds it as soon as it looks for a
        // replacement.
        host.disconnect("hs");
        break;
      case Change::GoneWithTheServer:
        // Its own words: the capture follows the kind.
        host.fail("hs", ah::StreamFailure::ServerGone, "the server is away for now");
        // The second failure ends the outage: the server is back, but the output is not. That
        // gives the pair "away" and "back" and then a single disconnect.
        host.fail("hs", ah::StreamFailure::DeviceGone, "The audio device is no longer available (it did not come back with the sound server)");
        break;
    }
    if (c.heard_after.empty()) {
      // The held samples are handed on before the error is reported, so once the error shows, a
      // single gather gets all the rest.
      ASSERT_TRUE(test_support::eventually([&] { return !sink.state->errors().empty(); }));
      gather();
      EXPECT_EQ(heard, before) << "the rest it held goes on before the end";
    } else {
      const auto on_new_output_only = [&] {
        const auto open = host.open_streams();
        // Exactly one stream may be open and it must play the new output; an old stream left open
        // beside it would record sound twice.
        return std::count_if(open.begin(), open.end(), [&](const auto& s) { return s.playing && s.device_id == c.heard_after; }) == 1 &&
               open.size() == 1;
      };
      ASSERT_TRUE(test_support::eventually(on_new_output_only));
      // Whole batches with what waits in the task's batch (a server that went away had it handed
      // on at once): all of it goes on.
      const std::vector<float> after(c.change == Change::GoneWithTheServer ? stream::kSystemBatch : stream::kSystemBatch - 300, 0.75f);
      ASSERT_EQ(host.deliver_floats(c.heard_after, after), 1);
      ASSERT_TRUE(test_support::eventually([&] { return gather() >= before.size() + after.size(); }));
      auto expected = before;
      expected.insert(expected.end(), after.begin(), after.end());
      // The two parts join with nothing lost or repeated at the switch. The value 0.75 lies above
      // the whole ramp, so the seam is easy to see.
      EXPECT_EQ(heard, expected);
    }
    // A mere change of default gives no notice, and a lost output gives exactly one, whether or
    // not a replacement was found.
    EXPECT_EQ(sink.state->errors(), c.notices);
    EXPECT_EQ(sink.state->take_outages(), c.outages);
  }
}

// At the stop each capture ends while the recording still takes audio: the samples short of the
// converter's block (and, for system audio, of the task's batch) reach the recording too, so over
// the whole stream it gets exactly the 48 kHz samples the device's input stands for.
TEST(AudioStreamManager, FinishingTheCapturesHandsOnTheirLastSamples) {
  FakeAudioHost host;
  host.add(FakeAudioHost::input("Desk Mic", "mic", 1, 44100));
  host.add(FakeAudioHost::output("Headset", "hs", 1, 44100));
  auto monitor = FakeAudioHost::input("Monitor of Headset", "hs.monitor", 1, 44100);
  monitor.monitor_of = "hs";
  host.add(monitor);
  host.default_output = "hs";
  shell::Runtime runtime(2);
  capture::backend_config::set_current_backend(AudioCaptureBackend::CoreAudio);
  test::CapturedChunks mic_sink, system_sink;
  auto mic = stream::AudioStream::create(runtime, host, std::make_shared<const AudioDevice>(AudioDevice{"Desk Mic", DeviceType::Input}),
                                         mic_sink.state, recording_state::DeviceType::Microphone);
  auto system = stream::AudioStream::create(runtime, host, std::make_shared<const AudioDevice>(AudioDevice{"Headset", DeviceType::Output}),
                                            system_sink.state, recording_state::DeviceType::System);
  ASSERT_TRUE(mic && system);
  // Neither a whole converter block of 512 nor a whole batch of 1,024 at the end.
  const std::vector<float> block(700, 0.25f);
  // The converter takes 512 of these 700 samples and 188 wait in it.
  ASSERT_EQ(host.deliver_floats("mic", block), 1);
  ASSERT_EQ(host.deliver_floats("hs", block), 1);
  // Now 1400 samples in all: the task passes on a batch of 1024 and keeps 376. The finish has to
  // empty the task first and the converter after it.
  ASSERT_EQ(host.deliver_floats("hs", block), 1);

  stream::AudioStreamManager manager;
  manager.set_mic_stream(std::move(*mic));
  manager.set_system_stream(std::move(*system));
  manager.finish_captures();
  // Rounded up in integers: 700 samples stand for 761.9, so 762 are due, and 1400 for 1523.8, so
  // 1524.
  EXPECT_EQ(collected(mic_sink).size(), (700u * 48000 + 44099) / 44100);
  EXPECT_EQ(collected(system_sink).size(), (1400u * 48000 + 44099) / 44100);
  EXPECT_EQ(host.deliver_floats("mic", block), 0) << "the microphone is paused";
  manager.stop_streams();
  // The finish already handed everything on, so the stop must not flush the same samples again.
  EXPECT_TRUE(collected(mic_sink).empty() && collected(system_sink).empty()) << "nothing more after the finish";
}

TEST(DeviceKind, TransportThenNamesThenLatency) {
  FakeAudioHost host;
  auto usb = FakeAudioHost::input("Bluetooth Bridge", "usb-1");
  // The bus is what the host knows of the connection, and it is the first thing the detection goes
  // by.
  usb.bus = "usb";
  auto builtin = FakeAudioHost::input("Internal Mic", "pci-1");
  builtin.bus = "pci";
  auto bt = FakeAudioHost::input("Car Kit", "bt-1");
  bt.bus = "bluetooth";
  auto odd = FakeAudioHost::input("Firewire Box", "fw-1");
  // A bus that settles nothing, so the decision passes on to the name and then to the latency.
  odd.bus = "firewire";
  for (auto d : {usb, builtin, bt, odd}) host.add(d);
  using device_detection::InputDeviceKind;
  struct Case {
    std::string_view name;
    std::uint32_t buffer, rate;
    InputDeviceKind want;
  };
  // Names the host does not list are judged by their words. If those say nothing, buffer / rate
  // decides: 512 samples last 10.7 ms at 48 kHz (wired), 32 ms at 16 kHz (unknown) and 64 ms at 8
  // kHz (Bluetooth). A buffer of 0 gives no latency to judge. The internal microphone stays wired
  // at 64 ms because its bus has already decided.
  const Case cases[] = {
      {"Bluetooth Bridge", 512, 48000, InputDeviceKind::Wired},  // the bus wins over the name
      {"Internal Mic", 512, 8000, InputDeviceKind::Wired},
      {"Car Kit", 512, 48000, InputDeviceKind::Bluetooth},
      {"Firewire Box", 512, 16000, InputDeviceKind::Unknown},
      {"AirPods Pro", 0, 0, InputDeviceKind::Bluetooth},
      {"Jabra Evolve", 0, 0, InputDeviceKind::Bluetooth},
      {"My BT Mic", 0, 0, InputDeviceKind::Bluetooth},
      {"Wireless Thing", 0, 0, InputDeviceKind::Bluetooth},
      {"BlackHole 2ch", 0, 0, InputDeviceKind::Wired},
      {"Bluetooth Monitor", 0, 0, InputDeviceKind::Bluetooth},
      {"Plain", 512, 48000, InputDeviceKind::Wired},
      {"Plain", 512, 16000, InputDeviceKind::Unknown},
      {"Plain", 512, 8000, InputDeviceKind::Bluetooth},
      {"Plain", 0, 48000, InputDeviceKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(device_detection::detect(c.name, c.buffer, c.rate, &host), c.want) << c.name << " " << c.rate;
}

TEST(MicrophoneCheck, PassesOnAudioFailsOnSilenceAndSkipsWithoutAMicrophone) {
  FakeAudioHost host;
  // A short wait, so that the cases in which no audio comes end quickly.
  const devices::discovery::AccessCheckTiming quick{5, 2ms};
  EXPECT_TRUE(devices::discovery::verify_microphone_access_blocking(host, quick)) << "no microphone: nothing to test";

  host.add(FakeAudioHost::input("Desk Mic", "mic", 2));
  host.default_input = "mic";
  // The stream opens and starts without an error but delivers nothing. That is taken as a missing
  // permission, since nothing else points to it.
  EXPECT_EQ(devices::discovery::verify_microphone_access_blocking(host, quick).error(),
            "Microphone permission not granted. Please allow microphone access in System Settings > Privacy & Security > Microphone, "
            "then try again.");

  const devices::discovery::AccessCheckTiming patient{2500, 2ms};  // ends as soon as audio arrives
  // The check blocks while it waits for audio, so it runs on its own thread and this one plays the
  // device. The buffers hold one stereo frame of zeros and still pass: what counts is that data
  // arrives, not how loud it is.
  auto check = std::async(std::launch::async, [&] { return devices::discovery::verify_microphone_access_blocking(host, patient); });
  while (check.wait_for(1ms) != std::future_status::ready) host.deliver_floats("mic", std::vector<float>(2, 0.0f));
  EXPECT_TRUE(check.get());
  // The check closes its test stream when it is done.
  EXPECT_TRUE(host.open_streams().empty());

  host.build_error = "busy";
  EXPECT_EQ(devices::discovery::verify_microphone_access_blocking(host, quick).error(), "Cannot access microphone: busy");
  // Asking for the permission reports only success or failure, without the reason.
  EXPECT_FALSE(devices::discovery::trigger_audio_permission(host, 1ms));
  // Cleared before the next error is set, because a failed opening would hide the failure to
  // start.
  host.build_error.reset();
  host.play_error = "suspended";
  EXPECT_EQ(devices::discovery::verify_microphone_access_blocking(host, quick).error(), "Cannot start microphone: suspended");
  host.play_error.reset();
  // No audio is delivered here, yet it succeeds: to ask for the permission it is enough that the
  // stream opens and starts.
  EXPECT_TRUE(devices::discovery::trigger_audio_permission(host, 1ms));
}

}  // namespace
}  // namespace app_lib::audio
