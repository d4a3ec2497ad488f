// Down-mix, the microphone's filter and loudness normaliser, the mixer, and meeting folder names.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <set>
#include <thread>

#include "audio/capture/audio_capture.h"
#include "audio/audio_processing.h"
#include "audio/capture/pipeline.h"
#include "fakes.h"
#include "support/scratch_dir.h"

namespace app_lib::audio {
namespace {

using audio_processing::LoudnessNormalizer;
using test::rms;
using test::sine;

// Exercises the stateless helpers (down-mix, window mixing, name cleaning) against hand-worked
// values, and the two stateful stages, the high-pass filter and the loudness normaliser, against
// references computed apart from them. Both stages carry memory from block to block, so each
// frequency and each tone gets a new object and feeds it in time order. The folder tests work on
// real scratch directories and pass the start time in, which makes the expected names fixed.
TEST(AudioToMono, AveragesTheFirstTwoChannels) {
  EXPECT_EQ(audio_processing::audio_to_mono(std::vector<float>{0.1f, 0.3f, -0.5f}, 1), (std::vector<float>{0.1f, 0.3f, -0.5f}));
  // Five stereo samples: the last frame is short and still divided by two.
  EXPECT_EQ(audio_processing::audio_to_mono(std::vector<float>{1.0f, 0.0f, 0.5f, 0.5f, 0.8f}, 2), (std::vector<float>{0.5f, 0.5f, 0.4f}));
  // Six channels: only the first two count.
  EXPECT_EQ(audio_processing::audio_to_mono(std::vector<float>{0.2f, 0.4f, 9.0f, 9.0f, 9.0f, 9.0f}, 6), (std::vector<float>{0.3f}));
  // No samples means no frames, so the result is empty whatever the channel count.
  EXPECT_TRUE(audio_processing::audio_to_mono({}, 2).empty());
}

// The step response shows the recurrence y[n] = a * (y[n-1] + x[n] - x[n-1]) from zero memory: the
// first output is a, and since the input stays constant afterwards each later one is a times the
// one before, down to a^5 at the end of the second block.
TEST(HighPassFilter, ConstantInputDecaysByAlphaAcrossBlocks) {
  pipeline::HighPassFilter filter(48000.0f, 80.0f);
  // From a = 1 / (1 + 2 * pi * cutoff / rate): 2 * pi * 80 / 48000 is 0.010472, and 1 / 1.010472
  // is 0.9896366.
  EXPECT_NEAR(filter.alpha(), 0.9896366f, 1e-6f);
  auto first = filter.process(std::vector<float>(3, 1.0f));
  auto second = filter.process(std::vector<float>(2, 1.0f));
  const float a = filter.alpha();
  EXPECT_NEAR(first[0], 0.9896366f, 1e-6f);
  EXPECT_NEAR(first[1], first[0] * a, 1e-6f);
  EXPECT_NEAR(first[2], first[1] * a, 1e-6f);
  EXPECT_NEAR(second[0], first[2] * a, 1e-6f);  // the memory carries over to the next block
  EXPECT_NEAR(second[1], second[0] * a, 1e-6f);
}

// The steady-state gain at each frequency is the first-order filter's |H|.
TEST(HighPassFilter, ResponseMatchesTheFirstOrderFilter) {
  for (const double f : {20.0, 50.0, 80.0, 200.0, 1000.0, 8000.0}) {
    pipeline::HighPassFilter filter(48000.0f, 80.0f);
    const auto input = sine(f, 48000, 96000);
    const auto output = filter.process(input);
    // The first of the two seconds is left out, because the filter starts from zero memory and its
    // transient would distort the measured gain.
    const auto settled = std::span<const float>(output).subspan(48000);
    const double measured = rms(settled) / rms(std::span<const float>(input).subspan(48000));
    const double a = filter.alpha();
    const std::complex<double> z = std::polar(1.0, 2 * std::numbers::pi * f / 48000);
    // The recurrence written as a transfer function, a(1 - 1/z) / (1 - a/z), taken on the unit
    // circle at the angle of f. At 20 Hz it gives about 0.242, at 80 Hz about 0.705.
    const double expected = std::abs(a * (1.0 - 1.0 / z) / (1.0 - a / z));
    EXPECT_NEAR(measured, expected, 0.01 * expected) << f << " Hz";
    // The cutoff is where half the power passes, an amplitude of 0.7071. The digital filter gives
    // about 0.705 there, hence the wider tolerance.
    if (f == 80.0) {
      EXPECT_NEAR(measured, std::sqrt(0.5), 0.02);
    }
    // The pass band stays just below one: about 0.992 at 1000 Hz and 0.995 at 8000 Hz.
    if (f >= 1000.0) {
      EXPECT_GT(measured, 0.99);
    }
  }
}

TEST(LoudnessNormalizer, DelaysByItsLookAheadAndLimitsPeaks) {
  auto normalizer = LoudnessNormalizer::create(1, 48000);
  ASSERT_TRUE(normalizer) << normalizer.error();
  // An empty block must neither fail nor move the gain, which starts at one.
  EXPECT_TRUE(normalizer->normalize_loudness({}).empty());
  EXPECT_EQ(normalizer->gain(), 1.0f);

  std::vector<float> input(500, 0.0f);
  input[0] = 1.0f;
  input[1] = 0.5f;
  const auto out = normalizer->normalize_loudness(input);
  // Output and input lengths match although the signal is delayed: zeros come first, and the last
  // 479 input samples stay inside the normaliser.
  ASSERT_EQ(out.size(), input.size());
  for (std::size_t i = 0; i < 479; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_FLOAT_EQ(out[479], LoudnessNormalizer::kThreshold);  // full scale meets the ceiling
  // The sample after the peak comes out unchanged, so the limiter lowers only the sample that
  // exceeds the ceiling, and the gain is still one after so short an input.
  EXPECT_FLOAT_EQ(out[480], 0.5f);

  // Below 200 Hz the look-ahead is one sample: no delay.
  auto slow = LoudnessNormalizer::create(1, 150);
  ASSERT_TRUE(slow);
  // The first sample passes as it is; the second is held to the ceiling with its sign kept.
  EXPECT_EQ(slow->normalize_loudness(std::vector<float>{0.25f, -2.0f}), (std::vector<float>{0.25f, -LoudnessNormalizer::kThreshold}));
}

TEST(LoudnessNormalizer, RefusesALayoutTheMeterCannotTake) {
  // A meter cannot be set up for zero channels, and the failure comes back as an error value.
  auto refused = LoudnessNormalizer::create(0, 48000);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to create EBU R128 normalizer: "));
}

// Measures mono samples at 48 kHz only, since both figures are fixed in the meter's set-up. With
// one channel a frame is one sample, so the span's size serves as the frame count.
double integrated_loudness(std::span<const float> samples) {
  ebur128_state* meter = ebur128_init(1, 48000, EBUR128_MODE_I);
  ebur128_add_frames_float(meter, samples.data(), samples.size());
  double loudness = 0;
  ebur128_loudness_global(meter, &loudness);
  ebur128_destroy(&meter);
  return loudness;
}

// A quiet and a loud tone both end up at -23 LUFS, measured by an independent meter once the
// gain has settled.
TEST(LoudnessNormalizer, BringsAToneToMinus23Lufs) {
  for (const double amplitude : {0.005, 0.02, 0.6}) {
    auto normalizer = LoudnessNormalizer::create(1, 48000);
    ASSERT_TRUE(normalizer);
    const auto tone = sine(1000, 48000, 48000 * 12, amplitude);
    std::vector<float> out;
    for (std::size_t i = 0; i < tone.size(); i += 480) {  // 10 ms blocks, as a device delivers them
      // Twelve seconds are 576,000 samples, exactly 1200 blocks of 480, so the last subspan still
      // fits.
      auto block = normalizer->normalize_loudness(std::span<const float>(tone).subspan(i, 480));
      out.insert(out.end(), block.begin(), block.end());
    }
    const double before = integrated_loudness(tone);
    // Four seconds are skipped, which removes the look-ahead's leading zeros and the time in which
    // the gain moves; the remaining eight are measured.
    const double after = integrated_loudness(std::span<const float>(out).subspan(48000 * 4));
    // Guards the test itself: a tone already near the target would pass even if the normaliser did
    // nothing.
    EXPECT_GT(std::abs(before + 23.0), 5.0) << amplitude;
    EXPECT_NEAR(after, -23.0, 0.5) << "amplitude " << amplitude << " started at " << before << " LUFS";
  }
}

TEST(ProfessionalAudioMixer, SumsAndClipsToTheSign) {
  using Mixer = pipeline::ProfessionalAudioMixer;
  // 0.5 + 0.7 = 1.2 is clipped to 1.0, while -0.5 has no partner and counts as added to silence.
  // The result is as long as the longer window, whichever side that is.
  EXPECT_EQ(Mixer::mix_window(std::vector<float>{0.5f, -0.5f}, std::vector<float>{0.7f}), (std::vector<float>{1.0f, -0.5f}));
  EXPECT_EQ(Mixer::mix_window(std::vector<float>{0.9f}, std::vector<float>{0.9f}), (std::vector<float>{1.0f}));
  EXPECT_EQ(Mixer::mix_window(std::vector<float>{-0.6f}, std::vector<float>{-0.6f}), (std::vector<float>{-1.0f}));
  EXPECT_EQ(Mixer::mix_window(std::vector<float>{0.2f}, std::vector<float>{0.1f, 0.3f}), (std::vector<float>{0.3f, 0.3f}));
  EXPECT_TRUE(Mixer::mix_window({}, {}).empty());
  // NaN survives the clipping instead of turning into a bound. It needs isnan, as NaN compares
  // unequal even to itself.
  EXPECT_TRUE(std::isnan(Mixer::mix_window(std::vector<float>{NAN}, std::vector<float>{0.1f})[0]));
}

TEST(SanitizeFilename, ReplacesThenTrims) {
  // Replacement counts characters, not bytes: U+0085 takes two bytes and gives one underscore. A
  // byte that is not valid UTF-8 becomes U+FFFD. The NUL row passes its length, or the string
  // would end at the NUL.
  const struct {
    std::string in, out;
  } cases[] = {
      {"Team: Q3/Q4 review?", "Team_ Q3_Q4 review_"},
      {"Q3: Plan/Review?", "Q3_ Plan_Review_"},
      {"  Standup  ", "Standup"},
      {"   ", ""},
      {"\tLead", "_Lead"},                        // replaced before trimming, so it stays
      {"a\"b*c/d:e<f>g?h\\i|j", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"del\x7f", "del_"},
      {"c1\xc2\x85", "c1_"},                      // U+0085 is a control character (and white space)
      {"\xc2\xa0" "Caf\xc3\xa9 \xf0\x9f\x8e\x89\xc2\xa0", "Caf\xc3\xa9 \xf0\x9f\x8e\x89"},  // no-break spaces trimmed; é and 🎉 stay
      {"..", ".."},
      {"bad\xffutf8", "bad\xef\xbf\xbdutf8"},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_processing::sanitize_filename(c.in), c.out) << c.in;
}

std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min) {
  using namespace std::chrono;
  // sys_days counts from the epoch in UTC, so the result does not depend on the zone that a test
  // sets.
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

TEST(CreateMeetingFolder, NamesTheFolderAfterTheMeetingAndTheUtcMinute) {
  brisel_core::test_support::ScratchDir dir;
  const auto base = dir.path() / "recordings" / "nested";  // made when missing
  auto folder = audio_processing::create_meeting_folder(base, "Team: Q3/Q4 review?", true, utc(2025, 3, 7, 9, 5));
  ASSERT_TRUE(folder) << folder.error();
  // The double underscore is right: one replaces the question mark, the other joins the name to
  // the date.
  EXPECT_EQ(*folder, base / "Team_ Q3_Q4 review__2025-03-07_09-05");
  EXPECT_TRUE(std::filesystem::is_directory(*folder / ".checkpoints"));

  auto blank = audio_processing::create_meeting_folder(base, "   ", false, utc(2025, 3, 7, 9, 5));
  ASSERT_TRUE(blank);
  // A name of spaces is trimmed to nothing, leaving only the joining underscore and the time.
  EXPECT_EQ(blank->filename(), "_2025-03-07_09-05");
  EXPECT_FALSE(std::filesystem::exists(*blank / ".checkpoints"));
}

TEST(CreateMeetingFolder, UsesUtcWhateverTheLocalZone) {
  brisel_core::test_support::ScratchDir dir;
  const char* old = std::getenv("TZ");
  // Copied, because the pointer from getenv may become invalid once setenv runs.
  const std::string saved = old ? old : "";
  setenv("TZ", "EST5", 1);  // five hours west: 23:30 local on the 7th is 04:30 UTC on the 8th
  tzset();
  auto folder = audio_processing::create_meeting_folder(dir.path(), "Late", false, utc(2025, 3, 8, 4, 30));
  // The zone is restored before the assertions, since a failing ASSERT returns at once and would
  // leave later tests in the wrong zone. An unset variable is unset again, not made empty.
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->filename(), "Late_2025-03-08_04-30");
}

// Two meetings of one name in one minute must not share a folder, or the second overwrites the
// first one's audio; not even when they start at the same moment.
TEST(CreateMeetingFolder, SameNameInTheSameMinuteGetsItsOwnFolder) {
  brisel_core::test_support::ScratchDir dir;
  const auto when = utc(2025, 3, 7, 9, 5);
  auto first = audio_processing::create_meeting_folder(dir.path(), "Standup", true, when);
  auto second = audio_processing::create_meeting_folder(dir.path(), "Standup", true, when);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "Standup_2025-03-07_09-05");
  EXPECT_EQ(second->filename(), "Standup_2025-03-07_09-05_2");
  EXPECT_TRUE(std::filesystem::is_directory(*second / ".checkpoints"));

  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<std::filesystem::path> made(8);
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < made.size(); ++i) {
    threads.emplace_back([&, i] { made[i] = *audio_processing::create_meeting_folder(dir.path(), "Review", false, when); });
  }
  // Destroying a jthread joins it, so every path is written before the set is built. Equal paths
  // would collapse there and make it smaller than eight.
  threads.clear();
  EXPECT_EQ(std::set<std::filesystem::path>(made.begin(), made.end()).size(), made.size());
}

TEST(CreateMeetingFolder, LongNamesAreShortenedAndFailuresReported) {
  brisel_core::test_support::ScratchDir dir;
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "\xc3\xa9";  // 300 bytes of é
  auto folder = audio_processing::create_meeting_folder(dir.path(), long_name, true, utc(2025, 3, 7, 9, 5));
  ASSERT_TRUE(folder) << folder.error();
  // 255 bytes is the usual limit for one file name. The time suffix takes 17, which leaves at most
  // 238 bytes, or 119 two-byte characters, of the name.
  EXPECT_LE(folder->filename().string().size(), 255u);
  EXPECT_TRUE(folder->filename().string().starts_with("\xc3\xa9\xc3\xa9"));
  EXPECT_TRUE(folder->filename().string().ends_with("\xc3\xa9_2025-03-07_09-05"));  // cut between characters

  // A regular file cannot hold a folder, so creation fails here whatever rights the test runs
  // with.
  std::ofstream(dir.path() / "file") << "x";
  auto refused = audio_processing::create_meeting_folder(dir.path() / "file", "Standup", false, utc(2025, 3, 7, 9, 5));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

}  // namespace
}  // namespace app_lib::audio
