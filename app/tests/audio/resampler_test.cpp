// The windowed-sinc converter: its parameter table, how much it gives out for what it takes, and
// that a converted tone keeps its frequency, phase and level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/audio_processing.h"
#include "audio/fakes.h"
#include "audio/sinc_resampler.h"

namespace app_lib::audio {
namespace {

using sinc_resampler::Interpolation;
using sinc_resampler::SincResampler;
using test::rms;
using test::sine;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

TEST(SincResampler, BandFollowsTheRatio) {
  struct Case {
    std::uint32_t from, to;
    std::size_t sinc_len;
    Interpolation interpolation;
    std::string_view strategy;
  } cases[] = {
      {44100, 48000, 256, Interpolation::Linear, "Small upsampling (sinc_len=256, Linear)"},
      {16000, 48000, 512, Interpolation::Cubic, "High-quality upsampling (sinc_len=512, Cubic interpolation)"},
      {96000, 48000, 512, Interpolation::Cubic, "Anti-aliased downsampling (sinc_len=512, Cubic)"},
      {88200, 48000, 384, Interpolation::Linear, "Moderate downsampling (sinc_len=384, Linear)"},
      {32000, 48000, 384, Interpolation::Cubic, "Moderate upsampling (sinc_len=384, Cubic)"},
      {48000, 16000, 512, Interpolation::Cubic, "Anti-aliased downsampling (sinc_len=512, Cubic)"},
      {48000, 44100, 384, Interpolation::Linear, "Moderate downsampling (sinc_len=384, Linear)"},
  };
  for (const auto& c : cases) {
    const auto band = sinc_resampler::band_for_ratio(static_cast<double>(c.to) / c.from);
    EXPECT_EQ(band.parameters.sinc_len, c.sinc_len) << c.from << "->" << c.to;
    EXPECT_EQ(band.parameters.oversampling_factor, c.sinc_len) << c.from << "->" << c.to;
    EXPECT_EQ(band.parameters.interpolation, c.interpolation) << c.from << "->" << c.to;
    EXPECT_EQ(band.parameters.f_cutoff, 0.95);
    EXPECT_EQ(band.strategy, c.strategy);
  }
}

// Over a stream the output holds exactly ceil(inputs * to / from) samples, whatever the rates;
// every block after the first gives out about one block's worth.
TEST(SincResampler, StreamGivesOutExactlyTheOwedSamples) {
  const std::pair<std::uint32_t, std::uint32_t> rates[] = {{44100, 48000}, {16000, 48000}, {8000, 48000},  {96000, 48000},
                                                           {48000, 16000}, {22050, 16000}, {11025, 48000}, {7999, 16000}};
  for (const auto& [from, to] : rates) {
    const auto band = sinc_resampler::band_for_ratio(static_cast<double>(to) / from);
    auto resampler = SincResampler::create(from, to, band.parameters, 512);
    ASSERT_TRUE(resampler) << resampler.error();
    const auto input = sine(440, from, 512 * 23);
    std::vector<float> out;
    for (std::size_t block = 0; block < 23; ++block) {
      const std::size_t before = out.size();
      ASSERT_TRUE(resampler->process(std::span<const float>(input).subspan(block * 512, 512), out));
      if (block > 0) {
        EXPECT_NEAR(static_cast<double>(out.size() - before), 512.0 * to / from, 1.0) << from << "->" << to;
      }
    }
    EXPECT_EQ(out.size() + resampler->pending_output(), ceil_div(input.size() * std::uint64_t{to}, from)) << from << "->" << to;
    resampler->flush(out);
    EXPECT_EQ(out.size(), ceil_div(input.size() * std::uint64_t{to}, from)) << from << "->" << to;
    EXPECT_EQ(resampler->pending_output(), 0u);
  }
}

TEST(SincResampler, RefusesABlockOfAnotherLengthWithoutTakingIt) {
  auto resampler = SincResampler::create(44100, 48000, sinc_resampler::band_for_ratio(48000.0 / 44100).parameters, 512);
  ASSERT_TRUE(resampler);
  std::vector<float> out;
  const std::vector<float> short_block(320, 0.1f);
  auto refused = resampler->process(short_block, out);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("expected 512 frames, got 320"), std::string::npos);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(resampler->pending_output(), 0u);
}

// Output j is the input signal at time j / to: a converted tone matches the ideal tone at the
// new rate sample for sample, so frequency, phase and level all hold.
TEST(SincResampler, ToneKeepsFrequencyPhaseAndLevel) {
  const struct {
    std::uint32_t from, to;
    double frequency;
  } cases[] = {{44100, 48000, 1000}, {16000, 48000, 1000}, {16000, 48000, 5500}, {48000, 16000, 440}, {44100, 16000, 3000}};
  for (const auto& c : cases) {
    const auto band = sinc_resampler::band_for_ratio(static_cast<double>(c.to) / c.from);
    auto resampler = SincResampler::create(c.from, c.to, band.parameters, 512);
    ASSERT_TRUE(resampler);
    const std::size_t blocks = c.from / 512 * 2;  // about two seconds
    const auto input = sine(c.frequency, c.from, blocks * 512);
    std::vector<float> out;
    for (std::size_t b = 0; b < blocks; ++b) ASSERT_TRUE(resampler->process(std::span<const float>(input).subspan(b * 512, 512), out));
    resampler->flush(out);

    // The first and last kernel lengths see the silence before and after the stream.
    const std::size_t edge = static_cast<std::size_t>(band.parameters.sinc_len * std::max(1.0, static_cast<double>(c.to) / c.from));
    ASSERT_GT(out.size(), 4 * edge);
    const auto ideal = sine(c.frequency, c.to, out.size());
    double worst = 0;
    for (std::size_t j = edge; j + edge < out.size(); ++j) worst = std::max(worst, std::abs(static_cast<double>(out[j]) - ideal[j]));
    EXPECT_LT(worst, 1e-4) << c.from << "->" << c.to << " at " << c.frequency << " Hz";
    const auto middle = std::span<const float>(out).subspan(edge, out.size() - 2 * edge);
    EXPECT_NEAR(rms(middle) / rms(input), 1.0, 0.005) << c.from << "->" << c.to;
  }
}

TEST(SincResampler, DownsamplingRemovesWhatTheNewRateCannotHold) {
  const auto tone = sine(12000, 48000, 48000);  // above the 8 kHz Nyquist frequency of 16 kHz
  auto out = audio_processing::resample(tone, 48000, 16000);
  ASSERT_TRUE(out);
  const auto middle = std::span<const float>(*out).subspan(1000, out->size() - 2000);
  EXPECT_LT(rms(middle), 1e-3 * rms(tone));
}

TEST(Resample, OneShotLengthsAndPassThrough) {
  EXPECT_TRUE(audio_processing::resample({}, 48000, 16000)->empty());
  const std::vector<float> input = sine(300, 48000, 1441);
  EXPECT_EQ(*audio_processing::resample(input, 48000, 48000), input);
  EXPECT_EQ(audio_processing::resample(input, 48000, 16000)->size(), 481u);  // every output before the input's end
  EXPECT_EQ(audio_processing::resample(std::vector<float>(44100, 0.0f), 44100, 48000)->size(), 48000u);
}

// A conversion that cannot be made is reported, never answered with the input at the old rate.
TEST(Resample, FailureReachesTheCaller) {
  const std::vector<float> input(480, 0.5f);
  for (const auto& [from, to] : {std::pair<std::uint32_t, std::uint32_t>{0, 16000}, {48000, 0}, {1, 48000}}) {
    auto direct = audio_processing::resample(input, from, to);
    EXPECT_FALSE(direct) << from << "->" << to;
    auto wrapped = audio_processing::resample_audio(input, from, to);
    ASSERT_FALSE(wrapped) << from << "->" << to;
    EXPECT_EQ(wrapped.error(), direct.error());
  }
}

}  // namespace
}  // namespace app_lib::audio
