/*
 * Mixes interleaved samples to mono, converts their rate, evens out loudness, and names and
 * creates meeting folders. The mono and rate functions keep nothing between calls, while the
 * normaliser carries its meter, gain and limiter delay along and so needs the blocks of one stream
 * in order. Inside it a sample first joins the block waiting for the meter, then is scaled by the
 * current gain and goes through the limiter. Folder creation cleans and shortens the name, adds
 * the UTC minute, then tries numbered variants until mkdir makes one.
 */
#include "audio/audio_processing.h"

#include <ebur128.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "audio/sinc_resampler.h"
#include "log/log.h"
#include "text/unicode.h"

namespace app_lib::audio::audio_processing {

namespace {
constexpr auto kTarget = "app_lib::audio::audio_processing";
}

std::vector<float> audio_to_mono(std::span<const float> samples, std::uint16_t channels) {
  // Zero channels take this path too; further down they would divide by zero and leave the loop
  // stepping by 0.
  if (channels <= 1) return {samples.begin(), samples.end()};
  const std::size_t k = std::min<std::size_t>(channels, 2);
  std::vector<float> mono;
  // Rounded up to count a trailing short frame: 7 stereo samples give 4 mono ones.
  mono.reserve((samples.size() + channels - 1) / channels);
  for (std::size_t start = 0; start < samples.size(); start += channels) {
    const std::size_t used = std::min(k, samples.size() - start);
    float sum = 0.0f;
    for (std::size_t c = 0; c < used; ++c) sum += samples[start + c];
    // Divides by k, not by the samples present, so a lone last stereo sample of 0.8 comes out as
    // 0.4, as if its partner were silent.
    mono.push_back(sum / static_cast<float>(k));
  }
  return mono;
}

std::expected<std::vector<float>, std::string> resample(std::span<const float> samples, std::uint32_t from_rate,
                                                        std::uint32_t to_rate) {
  if (samples.empty()) return std::vector<float>{};
  if (from_rate == to_rate) return std::vector<float>(samples.begin(), samples.end());
  // Output rate over input rate: 16000 to 48000 gives 3.0, the reverse about 0.33.
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  const auto band = sinc_resampler::band_for_ratio(ratio);
  brisel_core::log::debug(kTarget, "{}: {}Hz → {}Hz (ratio: {:.2f}x)", band.name, from_rate, to_rate, ratio);
  auto out = sinc_resampler::convert(samples, from_rate, to_rate, band.parameters);
  if (!out) return std::unexpected(out.error());
  brisel_core::log::debug(kTarget, "Resampling complete: {} samples → {} samples", samples.size(), out->size());
  return out;
}

std::expected<std::vector<float>, std::string> resample_audio(std::span<const float> samples, std::uint32_t from_rate,
                                                              std::uint32_t to_rate) {
  auto out = resample(samples, from_rate, to_rate);
  if (!out) brisel_core::log::warn(kTarget, "Resampling failed: {}", out.error());
  return out;
}

// The delay is 10 ms of samples, 480 at 48000 Hz, and at least one so that the modulo in process
// never divides by zero.
TruePeakLimiter::TruePeakLimiter(std::uint32_t sample_rate, float threshold)
    : delay_(std::max<std::size_t>(1, sample_rate / 100), 0.0f),
      gains_(delay_.size(), 1.0f),
      threshold_(threshold) {}

float TruePeakLimiter::process(float sample) {
  delay_[position_] = sample;
  const float magnitude = std::abs(sample);
  // The reduction is stored beside its sample and applied when that sample leaves. With the
  // threshold 0.891, a sample of 2.0 stores about 0.446 and comes out at 0.891.
  gains_[position_] = magnitude > threshold_ ? threshold_ / magnitude : 1.0f;
  // After the step the position names the oldest slot, which is read now and overwritten by the
  // next call. The slots start as silence with gain 1.
  position_ = (position_ + 1) % delay_.size();
  return delay_[position_] * gains_[position_];
}

// Owns the libebur128 state, which stays null when creation fails; the destructor then has nothing
// to release.
struct LoudnessNormalizer::Meter {
  ebur128_state* state = nullptr;
  std::uint32_t channels = 1;
  ~Meter() {
    if (state) ebur128_destroy(&state);
  }
};

LoudnessNormalizer::LoudnessNormalizer(std::unique_ptr<Meter> meter, std::uint32_t sample_rate)
    : meter_(std::move(meter)), limiter_(sample_rate, kThreshold) {
  pending_.reserve(kMeterBlock);
}
// The moves and the destructor are defined here because unique_ptr needs the complete Meter to
// delete it, and the header only declares that type.
LoudnessNormalizer::LoudnessNormalizer(LoudnessNormalizer&&) noexcept = default;
LoudnessNormalizer& LoudnessNormalizer::operator=(LoudnessNormalizer&&) noexcept = default;
LoudnessNormalizer::~LoudnessNormalizer() = default;

std::expected<LoudnessNormalizer, std::string> LoudnessNormalizer::create(std::uint32_t channels, std::uint32_t sample_rate) {
  auto meter = std::make_unique<Meter>();
  meter->channels = channels;
  // The histogram keeps the integrated loudness a constant-time read however long the meeting.
  if (channels > 0 && sample_rate > 0) {
    meter->state = ebur128_init(channels, sample_rate, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
  }
  // A zero channel count or rate skips the library call and ends here as well, so a constructed
  // normaliser starts with a working meter.
  if (!meter->state) {
    return std::unexpected(fmt::format("Failed to create EBU R128 normalizer: no meter for {} channel(s) at {} Hz", channels, sample_rate));
  }
  return LoudnessNormalizer(std::move(meter), sample_rate);
}

void LoudnessNormalizer::measure_pending() {
  // The library counts frames, not samples: 512 stereo samples are 256 frames.
  const int added = ebur128_add_frames_float(meter_->state, pending_.data(), pending_.size() / meter_->channels);
  // Emptied before the result is checked, so a refused block is dropped rather than measured
  // again, and the gain stays as it was.
  pending_.clear();
  if (added != EBUR128_SUCCESS) {
    brisel_core::log::warn(kTarget, "Failed to add frames to EBU R128: error {}", added);
    return;
  }
  double loudness = 0.0;
  if (ebur128_loudness_global(meter_->state, &loudness) != EBUR128_SUCCESS) return;
  // Until enough audio has passed the gates the meter gives no finite value; the gain stays.
  if (!std::isfinite(loudness) || loudness == 0.0 || loudness > 0.0) return;
  // Decibels to a linear factor: a measured -33 LUFS is 10 dB under the target, giving 10^0.5,
  // about 3.16; -13 LUFS gives about 0.32.
  const float exponent = static_cast<float>(kTargetLufs - loudness) / 20.0f;
  gain_ = std::pow(10.0f, exponent);
}

std::vector<float> LoudnessNormalizer::normalize_loudness(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (const float x : samples) {
    pending_.push_back(x);
    // Blocks are counted across calls: 1200 samples in one call trigger two measurements and leave
    // 176 waiting. The sample that fills a block is already scaled by the new gain.
    if (pending_.size() >= kMeterBlock) measure_pending();
    out.push_back(limiter_.process(x * gain_));
  }
  return out;
}

std::string sanitize_filename(std::string_view name) {
  std::string replaced;
  replaced.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t length = 0;
    const char32_t c = brisel_core::text::decode_at(name, pos, &length);
    const bool forbidden = c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' || c == U'?' ||
                           c == U'\\' || c == U'|' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (forbidden) {
      replaced.push_back('_');
    } else if (brisel_core::text::utf8_sequence_length(name, pos) == 0) {
      replaced += "\xEF\xBF\xBD";  // U+FFFD for a malformed byte
    } else {
      replaced.append(name.substr(pos, length));
    }
    pos += length;
  }
  // Trimming comes after replacement, so a tab at either end has already become "_" and stays,
  // while plain spaces go.
  return std::string(brisel_core::text::trim_unicode_space(replaced));
}

namespace {

// Room for the time, a suffix and the rest of a 255-byte file-name limit.
constexpr std::size_t kMaxNameBytes = 200;

std::string utc_minute(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  // gmtime_r fills the caller's own struct, so recordings starting on different threads share no
  // buffer.
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M", &parts);
  return text;
}

// Creates exactly this folder; false when something of that name exists already.
std::expected<bool, std::string> make_new_folder(const std::filesystem::path& path) {
  // The umask narrows the 0777 mode.
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  return std::unexpected(std::string(std::strerror(errno)));
}

std::expected<void, std::string> make_folder_if_missing(const std::filesystem::path& path) {
  // An existing entry counts as success only when it is a directory; a plain file of that name is
  // an error.
  if (::mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && std::filesystem::is_directory(path))) return {};
  return std::unexpected(std::string(std::strerror(errno)));
}

}  // namespace

std::expected<std::filesystem::path, std::string> create_meeting_folder(const std::filesystem::path& base,
                                                                        std::string_view meeting_name,
                                                                        bool with_checkpoints,
                                                                        const brisel_core::recording::meeting_places::FolderTaken& taken) {
  return create_meeting_folder(base, meeting_name, with_checkpoints, std::chrono::system_clock::now(), taken);
}

std::expected<std::filesystem::path, std::string> create_meeting_folder(const std::filesystem::path& base,
                                                                        std::string_view meeting_name,
                                                                        bool with_checkpoints,
                                                                        std::chrono::system_clock::time_point now,
                                                                        const brisel_core::recording::meeting_places::FolderTaken& taken) {
  std::string name = sanitize_filename(meeting_name);
  if (name.size() > kMaxNameBytes) {
    // Steps back from byte 200 while it is a continuation byte. A three-byte character at bytes
    // 199 to 201 moves the cut to 199 and is dropped whole. The second trim removes a space the
    // cut may have left at the end.
    std::size_t cut = kMaxNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    name = std::string(brisel_core::text::trim_unicode_space(std::string_view(name).substr(0, cut)));
  }
  // At most 200 + 1 + 16 bytes, which leaves room for "_10000". An empty name still gives a usable
  // stem, "_" and the time.
  const std::string stem = name + "_" + utc_minute(now);

  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return std::unexpected(ec.message());

  // mkdir either creates the folder or reports that it exists, so two recordings started at once
  // can never both take one folder.
  std::filesystem::path folder;
  for (int attempt = 1;; ++attempt) {
    // Names refused by the callback count as attempts too, so the loop ends even if it refuses
    // every one.
    if (attempt > 10000) return std::unexpected(std::string(std::strerror(EEXIST)));
    folder = base / (attempt == 1 ? stem : stem + "_" + std::to_string(attempt));
    // Asked before mkdir, so a refused name leaves no folder behind. An empty callback refuses
    // nothing.
    if (taken && taken(folder)) continue;
    auto made = make_new_folder(folder);
    // Only an existing name leads to another attempt; other errors, such as a missing permission,
    // would meet each further name as well.
    if (!made) return std::unexpected(made.error());
    if (*made) break;
  }

  if (with_checkpoints) {
    if (auto made = make_folder_if_missing(folder / ".checkpoints"); !made) return std::unexpected(made.error());
    brisel_core::log::info(kTarget, "Created the meeting folder with checkpoints");
  } else {
    brisel_core::log::info(kTarget, "Created the meeting folder without checkpoints");
  }
  return folder;
}

}  // namespace app_lib::audio::audio_processing
