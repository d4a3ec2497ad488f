// The Danish model's data side without a runtime: the folder check, the filter bank reader, the
// analysis window, the features' frame counts and values, and the tokenizer's tables and decoding.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "engines/tolmar.h"
#include "engines/tolmar/features.h"
#include "engines/tolmar/tokenizer.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/tolmar_model.h"

namespace {
namespace tolmar_data_test {

namespace fs = std::filesystem;
using namespace brisel_core::engines::tolmar;
using namespace brisel_core::engines::tolmar::model;
using brisel_core::test_support::npy_bytes;
using brisel_core::test_support::ScratchDir;
using brisel_core::test_support::write_file;

// Feeds hand-made folders, .npy bytes, audio samples and tokenizer JSON to the model's data code
// and compares the results with values worked out by hand or by a slower computation. The window
// from padded_window and a small mel bank form a Frontend, which goes both to the feature
// functions and to plain_features, so the two sides differ in their arithmetic and not in their
// input. Each test builds its own data and leaves nothing behind for another.
TEST(TolmarFolder, ReportsAbsentFilesInFixedOrderAndAFolderCountsAsAbsent) {
  ScratchDir dir;
  const fs::path folder = model_dir(dir.path(), kModelName);
  EXPECT_EQ(folder, dir.path() / "tolmar" / "tolmar-v5-tiny");
  // Nothing has been written under the folder yet, so all seven names come back as missing.
  EXPECT_EQ(missing_files(folder).size(), 7u);
  for (const auto name : kRequiredFiles) {
    if (name == "encoder.onnx.data") continue;
    if (name == "config.json") {
      // A directory takes the place of the file here: the name exists, yet it must still be
      // reported as missing. The call also makes the parent folders.
      fs::create_directories(folder / "config.json");
    } else {
      write_file(folder / std::string(name), "x");
    }
  }
  // Comparing vectors checks the order too. The encoder data comes before config.json however the
  // loop above created things.
  EXPECT_EQ(missing_files(folder), (std::vector<std::string>{"encoder.onnx.data", "config.json"}));
  auto s = status(dir.path(), kModelName);
  EXPECT_FALSE(s.installed);
  // The directory has to go first, because a regular file cannot be written under its name while
  // it is there.
  fs::remove(folder / "config.json");
  write_file(folder / "config.json", "{}");
  write_file(folder / "encoder.onnx.data", "x");
  s = status(dir.path(), kModelName);
  EXPECT_TRUE(s.installed);
  EXPECT_TRUE(s.missing.empty());
}

TEST(TolmarWindow, IsTheSymmetricHannWindowInBfloat16CentredIn512Points) {
  const auto w = padded_window();
  // The 400 window points sit in the middle of 512, which leaves (512 - 400) / 2 = 56 zeros on
  // either side: indices 0 to 55 and 456 to 511.
  for (std::size_t i = 0; i < 56; ++i) {
    EXPECT_EQ(w[i], 0.0f) << i;
    EXPECT_EQ(w[511 - i], 0.0f) << i;
  }
  // The symmetric Hann form 0.5 - 0.5 cos(2 pi n / 399) is zero at both ends, n = 0 and n = 399.
  EXPECT_EQ(w[56 + 0], 0.0f);
  EXPECT_EQ(w[56 + 399], 0.0f);
  // A rounding case: the exact value at n = 100 is about 0.501968. Between 0.5 and 1 the bfloat16
  // step is 1/256 = 0.00390625, and 0.001968 is just over half a step, so the value rounds up to
  // 0.50390625.
  EXPECT_EQ(w[56 + 100], 0.50390625f);
  // With an even number of points the peak lies between n = 199 and n = 200. Both exact values are
  // about 0.99998, which rounds to 1 in this precision.
  EXPECT_EQ(w[56 + 199], 1.0f);
  EXPECT_EQ(w[56 + 200], 1.0f);
  for (std::size_t n = 0; n < 400; ++n) {
    std::uint32_t bits;
    // Copying the bytes reads the float's bit pattern without breaking the aliasing rules. A
    // bfloat16 value widened to a float has zeros in its low 16 bits.
    std::memcpy(&bits, &w[56 + n], 4);
    EXPECT_EQ(bits & 0xFFFFu, 0u) << n;           // eight significant bits
    EXPECT_EQ(w[56 + n], w[56 + 399 - n]) << n;   // symmetric over 399
  }
}

// One .npy file and what reading it must give. Cases that expect an error leave rows and columns
// at 0, and the test does not look at them.
struct NpyCase {
  const char* name;
  std::string bytes;
  std::string error;  // empty: reads as rows x columns
  std::size_t rows = 0, columns = 0;
};

// Returns n raw 32-bit floats in the machine's byte order, with the values 0.5, 1.5, 2.5 and so
// on. floats(6) is therefore 24 bytes, the data of a 2 x 3 array, and a value tells its own
// position.
std::string floats(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(i) + 0.5f;
    out.append(reinterpret_cast<const char*>(&v), 4);
  }
  return out;
}

TEST(TolmarNpy, ReadsTheStrictSubsetAndRefusesTheRest) {
  const std::string f64 = "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 3), }";
  const std::string fortran = "{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }";
  // The eleven-byte case passes its length because the literal contains zero bytes and would
  // otherwise end at the first one. In the last case the shape asks for 2^62 x 4 x 4 = 2^66 bytes.
  // The file has no data, so a size wrapped to 0 would match it, and the message has to show a
  // number that does not fit in 64 bits.
  const std::vector<NpyCase> cases = {
      {"version 1", npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", 1, floats(6)), "", 2, 3},
      {"version 2 length", npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }", 2, floats(6)), "", 2, 3},
      {"trailing comma", npy_bytes("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3,), }", 1, floats(6)), "", 2, 3},
      {"eleven bytes", std::string("\x93NUMPY\x01\x00\x02\x00{", 11), "not an .npy file"},
      {"wrong magic", npy_bytes("{'descr': '<f4', 'shape': (1, 1), }", 1, floats(1)).replace(1, 1, "X"), "not an .npy file"},
      {"short header", npy_bytes("{'descr': '<f4'}", 1, "").substr(0, 20), "short .npy header"},
      {"64-bit floats", npy_bytes(f64, 1, floats(6)), "unsupported .npy layout: " + f64},
      {"fortran order", npy_bytes(fortran, 1, floats(6)), "unsupported .npy layout: " + fortran},
      {"no shape", npy_bytes("{'descr': '<f4', }", 1, ""), "no shape in .npy header"},
      {"no parenthesis", npy_bytes("{'descr': '<f4', 'shape': [2, 3] }", 1, floats(6)), "bad shape"},
      {"one dimension", npy_bytes("{'descr': '<f4', 'shape': (257,), }", 1, floats(257)), "expected a 2-D array, got [257]"},
      {"wrong size", npy_bytes("{'descr': '<f4', 'shape': (2, 3), }", 1, floats(5)), "mel filter data has 20 bytes, expected 24"},
      // 2^62 x 4 floats would wrap round to 0 bytes in 64 bits.
      {"absurd shape", npy_bytes("{'descr': '<f4', 'shape': (4611686018427387904, 4), }", 1, ""),
       "mel filter data has 0 bytes, expected 73786976294838206464"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "f.npy";
    write_file(file, c.bytes);
    auto read = read_npy_f32_2d(file);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(read->rows, c.rows);
      EXPECT_EQ(read->columns, c.columns);
      ASSERT_EQ(read->values.size(), c.rows * c.columns);
      // All readable cases are 2 x 3, so index 4 is row 1, column 1 when the rows are stored one
      // after another, and floats put 4.5 there.
      EXPECT_EQ(read->values[4], 4.5f);
    } else {
      ASSERT_FALSE(read.has_value());
      // The whole message is compared, including the header text and the byte counts it quotes.
      EXPECT_EQ(read.error().message, c.error);
    }
  }
  auto absent = read_npy_f32_2d(dir.path() / "absent.npy");
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(absent.error().message.find("absent.npy"), std::string::npos);
}

TEST(TolmarFeatures, FrameCountsOfTheShortestAndLongestWindow) {
  Frontend frontend{std::vector<float>(2 * kBins, 0.01f), 2, padded_window()};
  std::vector<float> samples(480'000);
  // The two valid frames of the short window need different energies. Equal ones would have no
  // deviation and normalise to 0, not to the values checked below.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.05f) * (1.0f + (i % 7) * 0.1f);
  // 320 samples at 160 per hop give 320 / 160 + 1 = 3 frames, of which the last is padding and not
  // valid.
  const auto shortest = log_mel_features(frontend, std::span(samples).first(320));
  EXPECT_EQ(shortest.frames, 3u);
  EXPECT_EQ(shortest.valid, 2u);
  ASSERT_EQ(shortest.values.size(), 6u);
  // Values are stored band by band, so band m at frame t is at m * frames + t. Both lines look at
  // frame 2, the padding frame, which stays 0.
  EXPECT_EQ(shortest.values[0 * 3 + 2], 0.0f);
  EXPECT_EQ(shortest.values[1 * 3 + 2], 0.0f);
  // Two valid frames normalise to -1/sqrt(2) and +1/sqrt(2) (sample deviation), whatever the energies.
  EXPECT_NEAR(std::abs(shortest.values[0]), std::sqrt(0.5f), 1e-3);
  const auto longest = log_mel_features(frontend, samples);
  EXPECT_EQ(longest.frames, 3001u);
  EXPECT_EQ(longest.valid, 3000u);
  EXPECT_EQ(longest.values.size(), 2u * 3001u);
  // Index 3000 is band 0 at its last frame, again the padding.
  EXPECT_EQ(longest.values[3000], 0.0f);
}

// The features as written out plainly in double precision: pre-emphasis, window, a direct DFT,
// the bank, the log, and each band normalised over its valid frames.
std::vector<double> plain_features(const Frontend& frontend, const std::vector<float>& x) {
  // There is one frame more than there are whole hops, and that last one is not valid. At least
  // two valid frames are needed, since the variance below divides by valid - 1. The shortest
  // window used, 320 samples, gives exactly two.
  const std::size_t n = x.size(), frames = n / kHop + 1, valid = frames - 1, mels = frontend.n_mels;
  // Samples outside the signal count as zero, and sample 0 is kept as it is because nothing comes
  // before it. The factor is 0.97 as a float, widened, so it carries the float's rounding and not
  // that of a double.
  auto emphasised = [&](std::ptrdiff_t s) -> double {
    if (s < 0 || s >= static_cast<std::ptrdiff_t>(n)) return 0.0;
    return s == 0 ? x[0] : static_cast<double>(x[s]) - static_cast<double>(0.97f) * x[s - 1];
  };
  std::vector<double> out(mels * frames);
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> frame(kFftSize);
    // Frame t is centred on sample kHop * t. Frame 0 covers samples -256 to 255, so its first half
    // is silence from before the start.
    for (std::size_t k = 0; k < kFftSize; ++k) frame[k] = emphasised(static_cast<std::ptrdiff_t>(kHop * t + k) - 256) * frontend.window[k];
    std::vector<double> power(kBins);
    for (std::size_t j = 0; j < kBins; ++j) {
      double re = 0, im = 0;
      for (std::size_t k = 0; k < kFftSize; ++k) {
        // The sine and cosine repeat after kFftSize steps, so the product is reduced as an integer
        // first. That keeps the angle below 2 pi and avoids the rounding error of large angles.
        const double angle = 2.0 * std::numbers::pi * static_cast<double>((j * k) % kFftSize) / kFftSize;
        re += frame[k] * std::cos(angle);
        im -= frame[k] * std::sin(angle);
      }
      power[j] = re * re + im * im;
    }
    for (std::size_t m = 0; m < mels; ++m) {
      double energy = 0;
      for (std::size_t j = 0; j < kBins; ++j) energy += frontend.mel_filters[m * kBins + j] * power[j];
      // The added 2^-24 keeps the logarithm finite for a silent band: an energy of 0 becomes about
      // -16.6.
      out[m * frames + t] = std::log(energy + std::ldexp(1.0, -24));
    }
  }
  for (std::size_t m = 0; m < mels; ++m) {
    double* band = out.data() + m * frames;
    double mean = 0, squares = 0;
    for (std::size_t t = 0; t < valid; ++t) mean += band[t] / static_cast<double>(valid);
    for (std::size_t t = 0; t < valid; ++t) squares += (band[t] - mean) * (band[t] - mean);
    // Dividing by valid - 1 makes this the sample deviation. The 1e-5 keeps a band with constant
    // energy from being divided by zero.
    const double deviation = std::sqrt(squares / static_cast<double>(valid - 1)) + 1e-5;
    for (std::size_t t = 0; t < valid; ++t) band[t] = (band[t] - mean) / deviation;
    // The padding frame took no part in the mean or the deviation, so it is set to 0 and not
    // normalised.
    band[valid] = 0;
  }
  return out;
}

// Both forms against the plain computation on windows whose frame counts fall on every remainder
// of the eight frames a step takes (so also of the vectors' four or eight lanes), the shortest
// window among them, with a bank of narrow, wide and edge bands and one of negative weights, whose
// logs are not a number.
TEST(TolmarFeatures, ShortWindowsOfEveryFrameRemainderMatchThePlainComputation) {
  const std::size_t mels = 6;
  std::vector<float> filters(mels * kBins, 0.0f);
  filters[0 * kBins + 3] = 0.5f;                                                  // one bin
  for (std::size_t k = 10; k < 40; ++k) filters[1 * kBins + k] = 0.01f * (k - 9);  // a wide ramp
  filters[2 * kBins + 0] = 0.2f;                                                  // the lowest bin
  filters[2 * kBins + 1] = 0.3f;
  filters[3 * kBins + kBins - 1] = 0.7f;                                          // the highest bin
  for (std::size_t k = 0; k < kBins; ++k) filters[4 * kBins + k] = 0.002f;        // the whole spectrum
  for (std::size_t k = 60; k < 64; ++k) filters[5 * kBins + k] = -0.1f;           // negative weights
  const Frontend frontend{filters, mels, padded_window()};
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  // These lengths give 3, 4, 5, 6, 6, 8, 9, 10, 15 and 17 frames, which covers the remainders 0 to
  // 7 of eight. The valid counts, one lower each, cover them as well. 959 and 2399 are one sample
  // short of a whole hop, so they also check that the division rounds down.
  for (std::size_t n : {320u, 480u, 640u, 800u, 959u, 1120u, 1280u, 1440u, 2399u, 2560u}) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = d(gen) + 0.3f * std::sin(0.01f * static_cast<float>(i));
    const auto expected = plain_features(frontend, x);
    for (auto features_of : {&log_mel_features, &log_mel_features_in_fours}) {
      SCOPED_TRACE(testing::Message() << n << " samples, " << (features_of == &log_mel_features ? "native form" : "four-lane form"));
      const Features got = features_of(frontend, x);
      ASSERT_EQ(got.frames, n / kHop + 1);
      ASSERT_EQ(got.values.size(), expected.size());
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::size_t m = i / got.frames, t = i % got.frames;
        // Band 5 has negative weights, so its energy plus 2^-24 falls below zero and the logarithm
        // is not a number. Through the mean this reaches all valid frames of the band. Its padding
        // frame is still compared with 0 like the rest.
        if (m == 5 && t < got.valid) {
          EXPECT_TRUE(std::isnan(got.values[i])) << "frame " << t << ": " << got.values[i];
        } else {
          // The tolerance is 0.001 for values up to 1 in size and grows in proportion above that.
          EXPECT_NEAR(got.values[i], expected[i], 1e-3 * std::max(1.0, std::abs(expected[i]))) << "band " << m << " frame " << t;
        }
      }
    }
  }
}

TEST(TolmarTokenizer, IdTableIsLargestIdPlusOneWithUnnamedIdsEmpty) {
  auto t = Tokenizer::parse(R"({"model": {"vocab": {"a": 0, "b": 5}}, "added_tokens": []})");
  ASSERT_TRUE(t.has_value()) << t.error().chain();
  EXPECT_EQ(t->table_length(), 6u);
  for (int id = 1; id <= 4; ++id) EXPECT_EQ(t->piece(id), "") << id;
  EXPECT_EQ(t->piece(5), "b");
  EXPECT_EQ(t->id_of("b"), 5);
  EXPECT_FALSE(t->id_of("c").has_value());
  // The length follows the id here as well, 2147483647 + 1. This JSON also has no added_tokens,
  // which is accepted.
  auto sparse = Tokenizer::parse(R"({"model": {"vocab": {"far": 2147483647}}})");
  ASSERT_TRUE(sparse.has_value());
  EXPECT_EQ(sparse->table_length(), 2147483648u);
  // An empty vocabulary has length 0, not 1: with no largest id there is nothing to add one to.
  EXPECT_EQ(Tokenizer::parse(R"({"model": {"vocab": {}}})")->table_length(), 0u);
}

TEST(TolmarTokenizer, RefusesWhatIsNotAVocabularyOfSmallIds) {
  // Ids must be JSON integers from 0 to 2147483647. So 1.0 and "1" are refused for their type, and
  // -1 and 2147483648 for their range. The others lack a vocabulary, carry text after the JSON or
  // break off early.
  for (const char* json : {R"({"model": {"vocab": {"a": 1.0}}})", R"({"model": {"vocab": {"a": -1}}})",
                           R"({"model": {"vocab": {"a": 2147483648}}})", R"({"model": {}})", R"({"vocab": {}})",
                           R"({"model": {"vocab": {"a": 1}}} x)", R"({"model": {"vocab": {"a": "1"}}})", "[1"}) {
    SCOPED_TRACE(json);
    auto t = Tokenizer::parse(json);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().message, "parse tokenizer.json");
    // The outer message is the same for all of these, and the one cause below it carries the
    // reason.
    EXPECT_EQ(t.error().causes.size(), 1u);
  }
}

TEST(TolmarTokenizer, DecodesTable) {
  // ids: 0 <0xC3>, 1 <0xA6>, 2 ▁og, 3 x, 4 ▁en, 5 ▁to, 6 ▁tre, 7 <|da|>, 8 </s>, 9 <0xZZ>, 10 <s>, 11 <pad>, 12 <unk>, 13 <|
  auto t = Tokenizer::parse(R"({"model": {"vocab": {"<0xC3>": 0, "<0xa6>": 1, "▁og": 2, "x": 3, "▁en": 4, "▁to": 5, "▁tre": 6,
      "<|da|>": 7, "</s>": 8, "<0xZZ>": 9, "<s>": 10, "<pad>": 11, "<unk>": 12, "<|": 13, "<": 15}}})");
  ASSERT_TRUE(t.has_value());
  // The vocabulary jumps from id 13 to 15, so 14 lies inside the table without a name, while 16 is
  // the first id outside it. Byte pieces are gathered until a text piece or the end, so C3 and A6
  // join into one character before they are read as UTF-8. The space that the first word piece
  // brings is dropped at the start of the result.
  const struct {
    std::vector<std::int64_t> ids;
    std::string text;
  } cases[] = {
      {{0, 1, 2}, "\xC3\xA6 og"},                 // æ from two byte pieces, then a space and og
      {{0, 3}, "\xEF\xBF\xBD" "x"},               // a lone lead byte becomes U+FFFD
      {{4, 5, 6, 7}, "en to tre"},                // no leading space, special piece skipped
      {{7, 8, 10, 11, 12, 13}, ""},               // only special pieces
      {{-1, 16, 999, 4}, "en"},                    // ids outside the table are skipped
      {{9}, "<0xZZ>"},                             // not hexadecimal: a text piece
      {{4, 14, 0}, "en\xEF\xBF\xBD"},              // an unnamed id flushes nothing; the byte at the end does
      {{15}, "<"},                                 // "<" alone is no special piece
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(t->decode(c.ids), c.text);
  }
}

}  // namespace tolmar_data_test
}  // namespace
