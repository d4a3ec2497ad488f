// The conditioning of one capture stream: mono, 48 kHz, the microphone chain, chunk numbering,
// the converter's buffering and its end, and stream errors.
#include <gtest/gtest.h>

#include <numeric>

#include "audio/capture/audio_capture.h"
#include "audio/fakes.h"
#include "audio/sinc_resampler.h"

namespace app_lib::audio {
namespace {

using pipeline::AudioCapture;
using pipeline::CaptureConfig;
using test::CapturedChunks;
using test::sine;
using recording_state::AudioError;
using Source = recording_state::DeviceType;

// Feeds blocks straight into an AudioCapture, as a device callback would, and reads the chunks
// that reach a fake recording state through its sink. A block is mixed to mono, waits for the
// converter when its rate is not 48 kHz, passes the filter and normaliser if it comes from a
// microphone, and leaves as a numbered chunk. The state's recording and paused flags decide
// whether a block is dropped, conditioned without being sent, or sent. A flush at the end empties
// the converter, and failures appear in the state's error list.
CaptureConfig config(std::uint32_t rate, std::uint16_t channels, Source type) {
  return {type == Source::Microphone ? "Test Mic" : "Test Output", rate, channels, type,
          device_detection::InputDeviceKind::Wired};
}

std::size_t total_samples(const std::vector<recording_state::AudioChunk>& chunks) {
  // The start value is a size_t so that the sum is kept in that type; a plain 0 would add up in
  // int.
  return std::accumulate(chunks.begin(), chunks.end(), std::size_t{0}, [](std::size_t n, const auto& c) { return n + c.data.size(); });
}

// Builds stereo frames: {1, 2} and {3, 4} give 1, 3, 2, 4. The right channel must be at least as
// long as the left, whose length sets the number of frames.
std::vector<float> interleave(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<float> out;
  for (std::size_t i = 0; i < left.size(); ++i) {
    out.push_back(left[i]);
    out.push_back(right[i]);
  }
  return out;
}

TEST(AudioCapture, MicrophoneAt48kIsFilteredNormalisedAndNumbered) {
  CapturedChunks sink;
  AudioCapture capture(config(48000, 2, Source::Microphone), sink.state);
  EXPECT_FALSE(capture.has_resampler());
  EXPECT_TRUE(capture.has_normalizer());
  // Both channels carry the same tone, so the down-mix gives it back and only the microphone chain
  // changes it.
  const auto tone = sine(1000, 48000, 512);
  capture.process_audio_data(interleave(tone, tone));
  capture.process_audio_data(interleave(tone, tone));
  auto chunks = sink.take();
  ASSERT_EQ(chunks.size(), 2u);
  for (std::uint64_t i = 0; i < 2; ++i) {
    EXPECT_EQ(chunks[i].chunk_id, i);
    EXPECT_EQ(chunks[i].data.size(), 512u);
    EXPECT_EQ(chunks[i].sample_rate, 48000u);
    // Both chunks bear the same time although 512 samples lie between them, so it is not counted
    // from the samples.
    EXPECT_EQ(chunks[i].timestamp, 1.5);
    EXPECT_EQ(chunks[i].device_type, Source::Microphone);
  }
  // The normaliser's look-ahead delays everything by 479 samples.
  EXPECT_TRUE(std::all_of(chunks[0].data.begin(), chunks[0].data.begin() + 479, [](float s) { return s == 0.0f; }));
  // Index 479 holds the first input sample and 480 the second, the first place where the tone must
  // show.
  EXPECT_NE(chunks[0].data[480], 0.0f);
}

TEST(AudioCapture, SystemAudioAt48kPassesUnchangedApartFromTheDownMix) {
  CapturedChunks sink;
  AudioCapture capture(config(48000, 2, Source::System), sink.state);
  EXPECT_FALSE(capture.has_normalizer());
  // Two different tones at different levels, so that a dropped channel or a wrong weight would
  // change the mean.
  const auto left = sine(700, 48000, 300), right = sine(1900, 48000, 300, 0.3);
  capture.process_audio_data(interleave(left, right));
  capture.process_audio_data({});  // an empty block is still a chunk
  auto chunks = sink.take();
  ASSERT_EQ(chunks.size(), 2u);
  // Compared exactly: system audio passes no filter, normaliser or converter that could alter a
  // bit.
  for (std::size_t i = 0; i < left.size(); ++i) ASSERT_EQ(chunks[0].data[i], (left[i] + right[i]) / 2);
  EXPECT_TRUE(chunks[1].data.empty());
  EXPECT_EQ(chunks[1].chunk_id, 1u);
}

TEST(AudioCapture, NothingRunsWhileNoRecordingRuns) {
  CapturedChunks sink;
  sink.state->recording = false;
  AudioCapture capture(config(44100, 1, Source::Microphone), sink.state);
  // At 44.1 kHz a converter is in use and these samples would fill several of its blocks; the
  // empty buffer below shows that they are dropped before reaching it.
  capture.process_audio_data(std::vector<float>(2048, 0.3f));
  EXPECT_EQ(capture.buffered_samples(), 0u);
  sink.state->recording = true;
  // Exactly one converter block of 512 samples, so a chunk comes out at once.
  capture.process_audio_data(std::vector<float>(512, 0.3f));
  auto chunks = sink.take();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].chunk_id, 0u);  // the dropped blocks took no ids
}

TEST(AudioCapture, PausedBlocksAreConditionedAndTakeIdsButAreNotSent) {
  CapturedChunks sink;
  sink.state->paused = true;
  AudioCapture capture(config(48000, 1, Source::System), sink.state);
  capture.process_audio_data(std::vector<float>(100, 0.1f));
  sink.state->paused = false;
  capture.process_audio_data(std::vector<float>(100, 0.1f));
  auto chunks = sink.take();
  ASSERT_EQ(chunks.size(), 1u);
  // Id 0 went to the paused block, so a pause shows as a gap in the numbers of the chunks sent.
  EXPECT_EQ(chunks[0].chunk_id, 1u);
}

TEST(AudioCapture, ConverterWaitsForWholeBlocks) {
  CapturedChunks sink;
  AudioCapture capture(config(44100, 1, Source::System), sink.state);
  ASSERT_TRUE(capture.has_resampler());
  // 320 samples are short of the converter's block of 512, so they wait and no chunk is made, not
  // even an empty one.
  capture.process_audio_data(sine(440, 44100, 320));
  EXPECT_TRUE(sink.take().empty());
  EXPECT_EQ(capture.buffered_samples(), 320u);
  capture.process_audio_data(sine(440, 44100, 320, 0.5, 320));
  // 320 + 320 = 640; one block of 512 is converted and 128 wait.
  EXPECT_EQ(capture.buffered_samples(), 128u);
  auto chunks = sink.take();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].chunk_id, 0u);
  EXPECT_EQ(chunks[0].sample_rate, 48000u);
  EXPECT_FALSE(chunks[0].data.empty());
}

// At the end of a stream the samples short of a block come out too: over the whole stream the
// capture gives exactly the 48 kHz samples its input stands for.
TEST(AudioCapture, FlushSendsWhatWaitsForTheConverter) {
  // Rates below and above 48 kHz, with ratios that are whole and not whole.
  for (const std::uint32_t rate : {44100u, 16000u, 22050u, 96000u}) {
    CapturedChunks sink;
    AudioCapture capture(config(rate, 1, Source::System), sink.state);
    std::size_t fed = 0;
    // Uneven blocks, 2707 samples in all, so that device blocks and converter blocks do not line
    // up. The running count keeps the tone's phase across them.
    for (const std::size_t block : {320u, 441u, 1024u, 77u, 512u, 333u}) {
      capture.process_audio_data(sine(440, rate, block, 0.5, fed));
      fed += block;
    }
    // Without samples waiting here, the flush would have nothing to prove.
    ASSERT_GT(capture.buffered_samples(), 0u) << rate;
    capture.flush();
    EXPECT_EQ(capture.buffered_samples(), 0u);
    const auto chunks = sink.take();
    // Rounded up: 2707 samples at 44.1 kHz stand for 2946.4 at 48 kHz, so 2947 are due; at 96 kHz
    // 1353.5 gives 1354.
    EXPECT_EQ(total_samples(chunks), (fed * 48000 + rate - 1) / rate) << rate;
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].chunk_id, i);
    capture.flush();  // nothing more to give
    EXPECT_TRUE(sink.take().empty());
  }
}

// Wraps the real converter and refuses one block.
class FailingResampler : public pipeline::BlockResampler {
 public:
  // Takes the real converter over by move. The failing call is counted from zero, so 2 refuses the
  // third block.
  FailingResampler(sinc_resampler::SincResampler inner, int fail_at) : inner_(std::move(inner)), fail_at_(fail_at) {}
  std::size_t chunk_size() const override { return inner_.chunk_size(); }
  std::expected<void, std::string> process(std::span<const float> block, std::vector<float>& out) override {
    // The count rises on the refused call too, so just that one call fails. Nothing is written to
    // the output then, which leaves the block to the caller.
    if (calls_++ == fail_at_) return std::unexpected(std::string("scripted failure"));
    return inner_.process(block, out);
  }
  std::expected<void, std::string> flush(std::vector<float>& out) override {
    inner_.flush(out);
    return {};
  }

 private:
  sinc_resampler::SincResampler inner_;
  int fail_at_;
  int calls_ = 0;
};

// A failed conversion neither loses nor repeats audio: the capture gives the converter up and
// converts what it had not finished once, block by block from then on.
TEST(AudioCapture, FailedConversionKeepsEverySampleOnce) {
  CapturedChunks sink;
  auto factory = [](std::uint32_t from, std::uint32_t to, std::size_t chunk) -> std::expected<std::unique_ptr<pipeline::BlockResampler>, std::string> {
    // The cast makes the ratio a real division; in integers 48000 / 44100 would be 1.
    auto inner = sinc_resampler::SincResampler::create(from, to, sinc_resampler::band_for_ratio(double(to) / from).parameters, chunk);
    return std::make_unique<FailingResampler>(std::move(*inner), 2);
  };
  AudioCapture capture(config(44100, 1, Source::System), sink.state, std::nullopt, factory);
  std::size_t fed = 0;
  for (int i = 0; i < 6; ++i) {
    // The third block of 512 is complete at 1536 samples, which the fourth delivery reaches with
    // 1764 fed. Two blocks are done by then and 740 samples are left for the fallback; the last
    // two deliveries are converted alone.
    capture.process_audio_data(sine(440, 44100, 441, 0.5, fed));
    fed += 441;
  }
  EXPECT_FALSE(capture.has_resampler());
  EXPECT_EQ(capture.buffered_samples(), 0u);
  capture.flush();
  const double owed = fed * 48000.0 / 44100.0;
  // 2646 samples stand for exactly 2880. The margin of three allows for rounding where separately
  // converted pieces meet, yet one lost or repeated block of 441 would be 480 samples off.
  EXPECT_NEAR(static_cast<double>(total_samples(sink.take())), owed, 3.0);
}

// Without a converter nothing is buffered, since nothing would ever drain it: each block is
// converted alone.
TEST(AudioCapture, WithoutAConverterBlocksAreConvertedAlone) {
  CapturedChunks sink;
  auto no_converter = [](std::uint32_t, std::uint32_t, std::size_t) -> std::expected<std::unique_ptr<pipeline::BlockResampler>, std::string> {
    return std::unexpected(std::string("unavailable"));
  };
  AudioCapture capture(config(16000, 1, Source::System), sink.state, std::nullopt, no_converter);
  EXPECT_FALSE(capture.has_resampler());
  for (int i = 0; i < 50; ++i) capture.process_audio_data(std::vector<float>(160, 0.2f));
  EXPECT_EQ(capture.buffered_samples(), 0u);
  const auto chunks = sink.take();
  ASSERT_EQ(chunks.size(), 50u);
  // From 16 kHz the ratio is three, so 160 samples give 480, one chunk for each block.
  for (const auto& chunk : chunks) EXPECT_EQ(chunk.data.size(), 480u);
}

TEST(AudioCapture, UnconvertibleAudioIsReportedNotSentAtTheWrongRate) {
  CapturedChunks sink;
  // A rate of zero gives no ratio to convert by. The audio is withheld and one processing error
  // stands in its place.
  AudioCapture capture(config(0, 1, Source::System), sink.state);
  capture.process_audio_data(std::vector<float>(160, 0.2f));
  EXPECT_TRUE(sink.take().empty());
  EXPECT_EQ(sink.state->errors(), std::vector<AudioError>{AudioError::ProcessingFailed});
}

TEST(AudioCapture, SendFailures) {
  auto state = std::make_shared<test::FakeRecordingState>();
  AudioCapture capture(config(48000, 1, Source::System), state);
  capture.process_audio_data(std::vector<float>(10, 0.0f));  // no pipeline yet: skipped quietly
  EXPECT_TRUE(state->errors().empty());
  {
    // The receiver dies with this scope while the state keeps the sender, so the next send finds
    // its channel closed.
    auto [tx, rx] = shell::unbounded_channel<recording_state::AudioChunk>();
    state->set_audio_sender(std::move(tx));
  }  // the pipeline is gone
  capture.process_audio_data(std::vector<float>(10, 0.0f));
  // Exactly one error: the earlier send without a pipeline added none.
  EXPECT_EQ(state->errors(), std::vector<AudioError>{AudioError::ProcessingFailed});
}

// A device that delivers a NaN or an infinity once must not leave the microphone's filter and
// meter broken for the rest of the meeting.
TEST(AudioCapture, SamplesThatAreNotNumbersBecomeSilence) {
  CapturedChunks sink;
  // At 44.1 kHz a microphone uses the converter as well as the filter and the meter, so the bad
  // samples have to be replaced before all three.
  AudioCapture capture(config(44100, 1, Source::Microphone), sink.state);
  std::vector<float> broken = sine(440, 44100, 441);
  broken[10] = NAN;
  broken[20] = INFINITY;
  capture.process_audio_data(broken);
  // Two further seconds of tone. A recursive filter feeds its own output back, so one NaN let in
  // would still be there at the end.
  for (int i = 0; i < 200; ++i) capture.process_audio_data(sine(440, 44100, 441, 0.3, 441 * (i + 1)));
  capture.flush();
  const auto chunks = sink.take();
  ASSERT_FALSE(chunks.empty());
  float loudest = 0.0f;
  for (const auto& chunk : chunks) {
    for (const float s : chunk.data) {
      // Checked before the maximum is taken, because std::max compares, and a NaN compared with
      // the running value would simply be passed over.
      ASSERT_TRUE(std::isfinite(s));
      loudest = std::max(loudest, std::abs(s));
    }
  }
  EXPECT_GT(loudest, 0.05f);  // the tone still comes through
}

TEST(AudioCapture, StreamErrorsAreClassified) {
  // Matching looks for phrases anywhere in the text, in any case. The kind of phrase decides, not
  // its place: "Device removed while streaming failed" also speaks of the stream, yet counts as a
  // disconnect. Text that matches nothing becomes a stream failure.
  const struct {
    std::string text;
    AudioError kind;
  } cases[] = {
      {"The requested DEVICE IS NO LONGER AVAILABLE, sorry", AudioError::DeviceDisconnected},
      {"backend: no such device", AudioError::DeviceDisconnected},
      {"Device removed while streaming failed", AudioError::DeviceDisconnected},
      {"Access Denied by the sound server", AudioError::PermissionDenied},
      {"permission missing", AudioError::PermissionDenied},
      {"channel closed", AudioError::ChannelClosed},
      {"failed to keep the STREAM going", AudioError::StreamFailed},
      {"something odd", AudioError::StreamFailed},
  };
  auto state = std::make_shared<test::FakeRecordingState>();
  AudioCapture capture(config(48000, 1, Source::Microphone), state);
  std::vector<AudioError> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(pipeline::classify_stream_error(c.text), c.kind) << c.text;
    // The handler must report the same kind that the classifier gives, one error per call and in
    // the order of the calls.
    capture.handle_stream_error(c.text);
    expected.push_back(c.kind);
  }
  EXPECT_EQ(state->errors(), expected);
}

}  // namespace
}  // namespace app_lib::audio
