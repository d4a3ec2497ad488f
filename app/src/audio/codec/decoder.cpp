#include "audio/codec/decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/audio_processing.h"
#include "audio/codec/ffmpeg.h"
#include "audio/sinc_resampler.h"
#include "importing/container.h"
#include "importing/media.h"
#include "log/log.h"
#include "process/child_process.h"
#include "text/unicode.h"

namespace app_lib::audio::decoder {

namespace {

constexpr auto kTarget = "app_lib::audio::decoder";

// The decode gathers samples in blocks of this many, joined once at the end, so the buffer never
// doubles and copies itself as it grows.
constexpr std::size_t kDecodeBlock = std::size_t{1} << 20;

using Converted = std::expected<std::vector<float>, std::string>;

// Scales a signal that peaks above 1 back into range, and replaces what is not a number.
void clean(std::vector<float>& mono) {
  float peak = 0.0f;
  for (const float s : mono) {
    if (std::isfinite(s)) peak = std::max(peak, std::abs(s));
  }
  if (peak > 1.0f) {
    brisel_core::log::info(kTarget, "Audio samples exceed valid range (max: {:.3f}), normalizing...", peak);
    const float scale = 1.0f / peak;
    for (float& s : mono) s *= scale;
  }
  for (float& s : mono) s = std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f;
}

// Threads converting `pieces` pieces at once.
std::size_t conversion_workers(std::size_t pieces) { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, pieces); }

// Maps `fn` over 0..count-1 on every core; results keep their order.
std::vector<Converted> parallel_map(std::size_t count, const std::function<Converted(std::size_t)>& fn) {
  std::vector<std::optional<Converted>> results(count);
  std::atomic<std::size_t> next{0};
  const std::size_t workers = conversion_workers(count);
  std::vector<std::jthread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) {
        try {
          results[i] = fn(i);
        } catch (const std::exception& e) {
          results[i] = std::unexpected(std::string(e.what()));
        }
      }
    });
  }
  threads.clear();  // joins
  std::vector<Converted> out;
  out.reserve(count);
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

// Where each one-minute piece of `length` samples at `rate` starts and ends (with its overlap).
std::vector<std::pair<std::size_t, std::size_t>> piece_bounds(std::size_t length, std::uint32_t rate) {
  const std::size_t piece_length = 60 * static_cast<std::size_t>(rate);
  const std::size_t overlap = rate / 10;
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  for (std::size_t start = 0; start < length; start += piece_length) {
    pieces.emplace_back(start, std::min(length, start + piece_length + overlap));
  }
  return pieces;
}

// Uses up `mono`: it goes once every piece is converted, and each piece once it is joined, so
// the mono mix and the whole result are never held together.
Converted convert_in_pieces(std::vector<float> mono, std::uint32_t rate, const ProgressCallback& progress,
                            const PieceConverter& convert_piece) {
  brisel_core::log::info(kTarget, "Chunked sinc resampling {} samples from {}Hz to {}Hz (large file mode)", mono.size(), rate, kWhisperRate);
  const std::size_t overlap = rate / 10;
  const auto crossfade = static_cast<std::size_t>(static_cast<double>(overlap) * (static_cast<double>(kWhisperRate) / rate));
  const auto pieces = piece_bounds(mono.size(), rate);
  brisel_core::log::info(kTarget, "Parallel chunked sinc resampling: {} chunks of ~60s each with 100ms cross-fade ({} total samples)",
                         pieces.size(), mono.size());

  auto converted = parallel_map(pieces.size(), [&](std::size_t i) {
    const auto [start, end] = pieces[i];
    return convert_piece(std::span<const float>(mono).subspan(start, end - start), rate, kWhisperRate);
  });
  // Pieces count as done in order up to a failed one, which sends the whole input through one pass.
  for (std::size_t i = 0; i < converted.size(); ++i) {
    if (!converted[i]) {
      brisel_core::log::warn(kTarget, "Resampling failed on chunk {}/{}: {}, falling back to single-pass sinc resampler", i + 1,
                             converted.size(), converted[i].error());
      converted.clear();
      return audio_processing::resample_audio(mono, rate, kWhisperRate);
    }
    if (progress) {
      const double percent = static_cast<double>(i + 1) / static_cast<double>(converted.size()) * 100.0;
      if ((i + 1) % 10 == 0 || i + 1 == converted.size()) {
        brisel_core::log::info(kTarget, "Resampling progress: {}/{} chunks ({}%)", i + 1, converted.size(), percent);
      }
      const auto whole = static_cast<std::uint32_t>(std::clamp(percent, 0.0, 4294967295.0));
      progress(whole, fmt::format("Resampling audio: {}%", percent));
    }
  }
  const std::size_t mono_length = mono.size();
  std::vector<float>().swap(mono);

  std::size_t total = 0;
  for (std::size_t i = 0; i < converted.size(); ++i) {
    const std::size_t n = converted[i]->size();
    total = i == 0 ? n : total + n - std::min({n, crossfade, total});
  }
  std::vector<float> out;
  out.reserve(total);
  for (std::size_t i = 0; i < converted.size(); ++i) {
    std::vector<float> piece = std::move(*converted[i]);
    const std::size_t n = i == 0 ? 0 : std::min({piece.size(), crossfade, out.size()});
    const std::size_t base = out.size() - n;
    for (std::size_t j = 0; j < n; ++j) {
      const float t = static_cast<float>(j) / static_cast<float>(n);
      out[base + j] = t * piece[j] + (1.0f - t) * out[base + j];
    }
    out.insert(out.end(), piece.begin() + static_cast<std::ptrdiff_t>(n), piece.end());
  }
  brisel_core::log::info(kTarget, "Parallel chunked sinc resampling complete: {} -> {} samples", mono_length, out.size());
  return out;
}

}  // namespace

std::expected<std::vector<float>, std::string> to_whisper_format(DecodedAudio audio, const ProgressCallback& progress,
                                                                 const PieceConverter& convert_piece) {
  std::vector<float> mono;
  if (audio.channels < 2) {
    mono = std::move(audio.samples);
  } else {
    brisel_core::log::info(kTarget, "Converting {} channels to mono ({} samples)", audio.channels, audio.samples.size());
    mono = audio_processing::audio_to_mono(audio.samples, audio.channels);
  }
  std::vector<float>().swap(audio.samples);
  if (!mono.empty()) clean(mono);
  if (audio.sample_rate == kWhisperRate) return mono;

  Converted out;
  if (mono.size() > kLargeFileSamples) {
    out = convert_in_pieces(std::move(mono), audio.sample_rate, progress, convert_piece);
  } else {
    brisel_core::log::info(kTarget, "Resampling {} samples from {}Hz to {}Hz", mono.size(), audio.sample_rate, kWhisperRate);
    out = audio_processing::resample_audio(mono, audio.sample_rate, kWhisperRate);
  }
  if (!out) return std::unexpected(fmt::format("Failed to convert audio to {} Hz: {}", kWhisperRate, out.error()));
  for (float& s : *out) s = std::clamp(s, -1.0f, 1.0f);
  return out;
}

std::expected<std::vector<float>, std::string> DecodedAudio::to_whisper_format_with_progress(const ProgressCallback& progress) const& {
  return to_whisper_format(*this, progress, audio_processing::resample);
}

std::expected<std::vector<float>, std::string> DecodedAudio::to_whisper_format_with_progress(const ProgressCallback& progress) && {
  return to_whisper_format(std::move(*this), progress, audio_processing::resample);
}

std::uint64_t held_samples(std::uint64_t decoded, std::uint32_t sample_rate, std::uint16_t channels) {
  const auto n = static_cast<double>(decoded);
  const double mono = std::ceil(n / std::max<double>(channels, 1));
  // The decoded audio and its mono mix (a mono file is used as it is).
  double peak = n + (channels >= 2 ? mono : 0.0);
  std::size_t workers = 0;
  if (sample_rate != kWhisperRate && sample_rate > 0) {
    const auto pieces = piece_bounds(static_cast<std::size_t>(mono), sample_rate);
    workers = mono > static_cast<double>(kLargeFileSamples) ? conversion_workers(pieces.size()) : 1;
    // Every piece's output (they overlap by a tenth of a second), one sample of rounding each.
    double converted = 0;
    for (const auto& [start, end] : pieces) {
      converted += std::ceil(static_cast<double>(end - start) * kWhisperRate / sample_rate) + 1;
    }
    peak = std::max({peak, mono + converted, 2 * converted});
  }
  // Fixed working room: the block being decoded into (which may grow once past its reserve), and
  // each conversion worker's input block and kernel.
  const double room = 3.0 * static_cast<double>(kDecodeBlock) + static_cast<double>(workers) * (sinc_resampler::kConvertBlock + 2048);
  return static_cast<std::uint64_t>(std::ceil(peak + room));
}

namespace {

// The most decoded samples whose decode and conversion fit in `bound`.
std::uint64_t decodable_samples(std::uint64_t bound, std::uint32_t sample_rate, std::uint16_t channels) {
  std::uint64_t low = 0;
  std::uint64_t high = bound;
  while (low < high) {
    const std::uint64_t middle = low + (high - low + 1) / 2;
    if (held_samples(middle, sample_rate, channels) <= bound) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

}  // namespace

// --- Reading files ---

namespace {

namespace fs = std::filesystem;

// Formats that go through the ffmpeg program (into a temporary WAV) before they are decoded.
constexpr std::array<std::string_view, 10> kConvertedFirst = {"webm", "aiff", "opus", "mkv", "wma", "caf", "aif", "amr", "3ga", "oga"};

using brisel_core::importing::container::av_error_text;

std::string lowered_extension(const fs::path& path) {
  std::string ext = brisel_core::text::ascii_lower(path.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  return ext;
}

bool cancelled(const DecodeOptions& options) { return options.cancel && options.cancel->is_cancelled(); }

const std::string kCancelled = "Audio decoding cancelled";
// The start of a NotMedia or DamagedHeader failure's text; the container's own text follows.
constexpr std::string_view kProbeFailed = "Failed to probe audio format: ";

std::unexpected<DecodeError> decode_failure(DecodeFailure kind, std::string text) { return std::unexpected(DecodeError(kind, std::move(text))); }

std::uint64_t default_max_samples() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return std::uint64_t{1} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / 2 / sizeof(float);
}

struct CodecContext {
  AVCodecContext* context = nullptr;
  ~CodecContext() { avcodec_free_context(&context); }
};

struct Packet {
  AVPacket* packet = av_packet_alloc();
  ~Packet() { av_packet_free(&packet); }
};

struct Frame {
  AVFrame* frame = av_frame_alloc();
  ~Frame() { av_frame_free(&frame); }
};

// A channel layout that frees itself.
struct Layout {
  AVChannelLayout value{};
  Layout() = default;
  // `layout` with a known channel order (the default one for its count when it has none), so
  // that conversion can map one layout onto another.
  Layout(const AVChannelLayout& layout, int fallback_channels) {
    if (layout.nb_channels > 0 && layout.order != AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_copy(&value, &layout);
    } else {
      av_channel_layout_default(&value, layout.nb_channels > 0 ? layout.nb_channels : std::max(1, fallback_channels));
    }
  }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  ~Layout() { av_channel_layout_uninit(&value); }
  void assign(const AVChannelLayout& other) {
    av_channel_layout_uninit(&value);
    av_channel_layout_copy(&value, &other);
  }
  bool operator==(const Layout& other) const { return av_channel_layout_compare(&value, &other.value) == 0; }
};

// Brings every decoded frame to interleaved 32-bit floats in the layout and rate of the first one,
// should a stream change its format, layout or rate on the way.
class FrameConverter {
 public:
  FrameConverter(const AVChannelLayout& layout, int channels, int rate) : out_layout_(layout, channels), out_rate_(rate) {}
  FrameConverter(const FrameConverter&) = delete;
  ~FrameConverter() { swr_free(&swr_); }

  int channels() const { return out_layout_.value.nb_channels; }

  std::expected<void, std::string> append(const AVFrame* frame, std::vector<float>& out) {
    const Layout layout(frame->ch_layout, channels());
    if (!swr_ || frame->format != in_format_ || frame->sample_rate != in_rate_ || !(layout == in_layout_)) {
      if (auto set = configure(layout, frame->format, frame->sample_rate, out); !set) return set;
    }
    return convert(frame->extended_data, frame->nb_samples, out);
  }

  // The most samples `append` adds for `frame`.
  std::size_t room_for(const AVFrame* frame) const {
    const auto width = static_cast<std::size_t>(channels());
    if (swr_ && frame->format == in_format_ && frame->sample_rate == in_rate_ && Layout(frame->ch_layout, channels()) == in_layout_) {
      return static_cast<std::size_t>(std::max(swr_get_out_samples(swr_, frame->nb_samples), 0)) * width;
    }
    // A new conversion: the frame at the output rate, and a first one's delay.
    const auto in_rate = static_cast<std::uint64_t>(std::max(frame->sample_rate, 1));
    const auto length = static_cast<std::uint64_t>(std::max(frame->nb_samples, 0));
    return static_cast<std::size_t>((length * static_cast<std::uint64_t>(out_rate_) + in_rate - 1) / in_rate + 1024) * width;
  }

  // The most samples `flush` adds.
  std::size_t flush_room() const {
    return swr_ ? static_cast<std::size_t>(std::max(swr_get_out_samples(swr_, 0), 0)) * static_cast<std::size_t>(channels()) : 0;
  }

  // What a rate conversion still holds, at the end of the stream.
  void flush(std::vector<float>& out) {
    if (swr_) (void)convert(nullptr, 0, out);
  }

 private:
  std::expected<void, std::string> configure(const Layout& layout, int format, int rate, std::vector<float>& out) {
    flush(out);
    swr_free(&swr_);
    in_layout_.assign(layout.value);
    in_format_ = format;
    in_rate_ = rate;
    int rc = swr_alloc_set_opts2(&swr_, &out_layout_.value, AV_SAMPLE_FMT_FLT, out_rate_, &in_layout_.value,
                                 static_cast<AVSampleFormat>(format), rate, 0, nullptr);
    if (rc >= 0) rc = swr_init(swr_);
    if (rc < 0) {
      swr_free(&swr_);
      return std::unexpected(fmt::format("cannot convert {} channels at {} Hz: {}", layout.value.nb_channels, rate, av_error_text(rc)));
    }
    return {};
  }

  std::expected<void, std::string> convert(std::uint8_t* const* data, int count, std::vector<float>& out) {
    const int room = swr_get_out_samples(swr_, count);
    if (room < 0) return std::unexpected(av_error_text(room));
    if (room == 0) return {};
    const std::size_t before = out.size();
    const auto width = static_cast<std::size_t>(channels());
    out.resize(before + static_cast<std::size_t>(room) * width);
    auto* target = reinterpret_cast<std::uint8_t*>(out.data() + before);
    const int made = swr_convert(swr_, &target, room, const_cast<const std::uint8_t**>(data), count);
    out.resize(before + static_cast<std::size_t>(std::max(made, 0)) * width);
    if (made < 0) return std::unexpected(av_error_text(made));
    return {};
  }

  SwrContext* swr_ = nullptr;
  Layout in_layout_;
  int in_format_ = -1;
  int in_rate_ = 0;
  Layout out_layout_;
  int out_rate_ = 0;
};

// Where the decode puts its samples. With the track's stated length the first block is reserved
// for all of it and, when the statement holds, becomes the result without a copy; what does not
// fit goes into further fixed blocks, joined at the end (then the blocks and the result are held
// together for a moment, which `held` counts).
class SampleStore {
 public:
  explicit SampleStore(std::size_t reserve) {
    if (reserve > 0) blocks_.emplace_back().reserve(reserve);
  }

  std::size_t size() const { return full_ + (blocks_.empty() ? 0 : blocks_.back().size()); }

  // The block to append at most `room` more samples to, without it growing.
  std::vector<float>& tail(std::size_t room) {
    if (blocks_.empty() || blocks_.back().size() + room > blocks_.back().capacity()) {
      if (!blocks_.empty()) full_ += blocks_.back().size();
      blocks_.emplace_back().reserve(std::max(kDecodeBlock, room));
    }
    return blocks_.back();
  }

  // The most samples the store holds now or while it is joined, all blocks' reserves counted.
  std::uint64_t held() const {
    std::uint64_t reserved = 0;
    for (const auto& block : blocks_) reserved += block.capacity();
    return blocks_.size() <= 1 ? reserved : reserved + size();
  }

  // The store interface of `decode_into` (WhisperStore below is the other).
  // Room for the stated length (all channels) and its rounding, when what the whole decode would
  // hold fits the bound.
  static SampleStore reserved_for(std::optional<std::uint64_t> stated, std::uint32_t rate, std::uint16_t channels, std::uint64_t bound) {
    const std::uint64_t fits = decodable_samples(bound, rate, channels);
    if (!stated || *stated > fits) return SampleStore(0);
    return SampleStore(static_cast<std::size_t>(std::min(fits, *stated + *stated / 1000 + 65536)));
  }
  void taken(std::uint32_t, std::uint16_t) {}
  void finish() {}
  std::uint64_t decoded() const { return size(); }
  std::uint64_t held_now(std::uint32_t rate, std::uint16_t channels) const { return std::max(held(), held_samples(size(), rate, channels)); }
  // The hours of audio a bound lets a decode hold.
  static double hours_within(std::uint64_t bound, std::uint32_t rate, std::uint16_t channels) {
    return static_cast<double>(decodable_samples(bound, rate, channels)) / channels / rate / 3600.0;
  }

  std::vector<float> take() && {
    if (blocks_.size() == 1) return std::move(blocks_.front());
    std::vector<float> out;
    out.reserve(size());
    for (auto& block : blocks_) {
      out.insert(out.end(), block.begin(), block.end());
      std::vector<float>().swap(block);
    }
    return out;
  }

 private:
  std::vector<std::vector<float>> blocks_;
  std::size_t full_ = 0;  // samples in every block but the last
};

// Where a decode straight to the recognisers' format puts its samples: each decoded frame is mixed
// to mono and converted to 16 kHz as it comes, so what is held is the 16 kHz result and a few fixed
// blocks, never the file at its own rate. Signals that peak above 1 are scaled back when the decode
// ends, as the whole-file conversion scales them before it converts (the conversion is linear, so
// the result is the same).
class WhisperStore {
 public:
  explicit WhisperStore(std::size_t reserve) { out_.reserve(reserve); }
  // Room for the stated length (all channels, at the file's rate) as 16 kHz mono, within the bound:
  // the result is then never copied as it grows.
  static WhisperStore reserved_for(std::optional<std::uint64_t> stated, std::uint32_t rate, std::uint16_t channels, std::uint64_t bound) {
    if (!stated || rate == 0) return WhisperStore(0);
    const double frames = static_cast<double>(*stated) / std::max<std::uint16_t>(channels, 1);
    const auto wanted = static_cast<std::uint64_t>(std::ceil(frames * kWhisperRate / rate)) + 4096;
    return WhisperStore(static_cast<std::size_t>(std::min(wanted, bound)));
  }

  std::vector<float>& tail(std::size_t room) {
    frame_.clear();
    frame_.reserve(room);
    return frame_;
  }

  void taken(std::uint32_t rate, std::uint16_t channels) {
    decoded_ += frame_.size();
    if (frame_.empty()) return;
    if (rate != rate_) start(rate);
    const std::size_t before = pending_.size();
    if (channels < 2) {
      pending_.insert(pending_.end(), frame_.begin(), frame_.end());
    } else {
      const auto mono = audio_processing::audio_to_mono(frame_, channels);
      pending_.insert(pending_.end(), mono.begin(), mono.end());
    }
    for (std::size_t i = before; i < pending_.size(); ++i) {
      float& v = pending_[i];
      if (!std::isfinite(v)) v = 0.0f;
      peak_ = std::max(peak_, std::abs(v));
    }
    if (pending_.size() >= sinc_resampler::kConvertBlock) convert_pending();
  }

  void finish() {
    convert_pending();
    if (resampler_) resampler_->flush(out_);
    if (peak_ > 1.0f) {
      brisel_core::log::info(kTarget, "Audio samples exceed valid range (max: {:.3f}), normalizing...", peak_);
      const float scale = 1.0f / peak_;
      for (float& v : out_) v *= scale;
    }
    for (float& v : out_) v = std::clamp(v, -1.0f, 1.0f);
  }

  std::uint64_t decoded() const { return decoded_; }
  std::uint64_t held_now(std::uint32_t, std::uint16_t) const {
    return out_.capacity() + frame_.capacity() + pending_.capacity() + sinc_resampler::kConvertBlock + 2048;
  }
  static double hours_within(std::uint64_t bound, std::uint32_t, std::uint16_t) {
    return static_cast<double>(bound) / kWhisperRate / 3600.0;
  }
  std::expected<void, std::string> failure() const { return failure_; }
  std::vector<float> take() && { return std::move(out_); }

 private:
  void start(std::uint32_t rate) {
    convert_pending();
    if (resampler_) resampler_->flush(out_);
    resampler_.reset();
    rate_ = rate;
    if (rate == kWhisperRate) return;
    const double ratio = static_cast<double>(kWhisperRate) / rate;
    auto made = sinc_resampler::SincResampler::create(rate, kWhisperRate, sinc_resampler::band_for_ratio(ratio).parameters,
                                                      sinc_resampler::kConvertBlock);
    if (!made) {
      failure_ = std::unexpected(fmt::format("Failed to convert audio to {} Hz: {}", kWhisperRate, made.error()));
      return;
    }
    resampler_.emplace(std::move(*made));
  }

  void convert_pending() {
    if (pending_.empty()) return;
    if (rate_ == kWhisperRate) {
      out_.insert(out_.end(), pending_.begin(), pending_.end());
    } else if (resampler_) {
      resampler_->take(pending_, out_);
    }
    pending_.clear();
  }

  std::vector<float> frame_;    // one decoded frame, interleaved
  std::vector<float> pending_;  // mono input not yet converted
  std::vector<float> out_;
  std::optional<sinc_resampler::SincResampler> resampler_;
  std::uint32_t rate_ = 0;
  std::uint64_t decoded_ = 0;
  float peak_ = 0.0f;
  std::expected<void, std::string> failure_;
};

// The format a decode found: the rate and channel count its samples are at.
struct DecodedFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

}  // namespace

TemporaryWav::~TemporaryWav() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
  if (ec) brisel_core::log::warn(kTarget, "Could not remove temporary file {}: {}", path_.string(), ec.message());
}

bool converted_before_decoding(const fs::path& path) {
  const std::string ext = lowered_extension(path);
  return std::find(kConvertedFirst.begin(), kConvertedFirst.end(), ext) != kConvertedFirst.end();
}

std::chrono::milliseconds conversion_time_limit(std::uint64_t input_bytes, const DecodeOptions& options) {
  const double mib = static_cast<double>(input_bytes) / (1024.0 * 1024.0);
  const double extra = mib * static_cast<double>(options.conversion_limit_per_mib.count());
  return options.conversion_base_limit + std::chrono::milliseconds(static_cast<std::int64_t>(std::min(extra, 1e15)));
}

std::optional<fs::path> locate_ffmpeg_on_path() { return ffmpeg::find_ffmpeg_path(); }

std::expected<TemporaryWav, DecodeError> convert_to_wav_with_ffmpeg(const fs::path& path, const ProgressCallback& progress,
                                                                   const DecodeOptions& options) {
  const std::string ext = lowered_extension(path);
  brisel_core::log::info(kTarget, "Format requires ffmpeg pre-conversion: .{}", ext.empty() ? "unknown" : ext);

  const auto ffmpeg = options.find_ffmpeg ? options.find_ffmpeg() : locate_ffmpeg_on_path();
  if (!ffmpeg) {
    return decode_failure(DecodeFailure::Other,
                          fmt::format("FFmpeg not found. FFmpeg is required to decode {} files. It will be downloaded automatically on "
                                      "next launch, or install it manually.",
                                      ext.empty() ? std::string("this format") : "." + ext));
  }

  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::string name = (folder / ".brisel_decode_XXXXXX.wav").string();
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return decode_failure(DecodeFailure::Other, "Failed to create temporary WAV file: " + std::string(std::strerror(errno)));
  ::close(fd);
  TemporaryWav temporary{fs::path(name)};

  brisel_core::log::info(kTarget, "Converting .{} to a temporary WAV via ffmpeg", ext);
  if (progress) progress(0, "Converting audio format with FFmpeg...");

  const std::string input = path.string();
  if (!brisel_core::text::is_valid_utf8(input)) return decode_failure(DecodeFailure::Other, std::string("Invalid input path (non-UTF8)"));
  if (!brisel_core::text::is_valid_utf8(name)) return decode_failure(DecodeFailure::Other, std::string("Invalid temp path (non-UTF8)"));

  // "file:" keeps a name such as "concat:a|b" from being read as another protocol; the format
  // whitelist keeps a playlist or concatenation script handed in under a media name from being
  // read at all (it would decode the local files it names), and the protocol whitelist keeps
  // anything else from reaching past local files. Argument 0 is the program itself.
  const std::vector<std::string> arguments = {ffmpeg->string(),
                                              "-nostdin",
                                              "-protocol_whitelist",
                                              "file",
                                              "-format_whitelist",
                                              brisel_core::importing::container::kMediaDemuxers,
                                              "-i",
                                              "file:" + input,
                                              "-vn",
                                              "-acodec",
                                              "pcm_s16le",
                                              "-y",
                                              "file:" + name};
  brisel_core::log::debug(kTarget, "FFmpeg conversion command: {}", fmt::join(arguments, " "));

  std::error_code size_error;
  const auto input_bytes = fs::file_size(path, size_error);
  brisel_core::process::RunOptions run_options;
  // Never zero, which the runner reads as no limit at all.
  run_options.timeout = std::max(conversion_time_limit(size_error ? 0 : input_bytes, options), std::chrono::milliseconds(1));
  run_options.cancel = options.cancel;
  auto ran = brisel_core::process::run(*ffmpeg, arguments, run_options);
  if (!ran) return decode_failure(DecodeFailure::Other, "Failed to spawn ffmpeg process: " + ran.error());
  const std::string stderr_text = brisel_core::text::replace_invalid_utf8(ran->stderr_text);
  brisel_core::log::debug(kTarget, "FFmpeg stderr: {}", stderr_text);

  if (ran->cancelled) return decode_failure(DecodeFailure::Other, kCancelled);
  if (ran->timed_out) {
    const double seconds = static_cast<double>(run_options.timeout.count()) / 1000.0;
    brisel_core::log::error(kTarget, "FFmpeg conversion of {} did not finish within {:g} s and was ended", path.string(), seconds);
    return decode_failure(DecodeFailure::Other,
                          fmt::format("FFmpeg conversion did not finish within {:g} seconds and was stopped. The file may be damaged.", seconds));
  }
  if (!ran->success()) {
    brisel_core::log::error(kTarget, "FFmpeg conversion failed (exit code: {}): {}", ran->status_text(), stderr_text);
    return decode_failure(DecodeFailure::ConversionFailed, fmt::format("FFmpeg conversion failed with exit code: {}. The file may be corrupted or in an "
                                                                       "unsupported format.",
                                                                       ran->status_text()));
  }

  std::error_code ec;
  const auto bytes = fs::file_size(temporary.path(), ec);
  if (ec) return decode_failure(DecodeFailure::Other, "FFmpeg output file not found: " + ec.message());
  if (bytes == 0) return decode_failure(DecodeFailure::Other, std::string("FFmpeg produced an empty output file. The input may contain no audio."));
  if (progress) progress(100, "FFmpeg conversion complete");
  brisel_core::log::info(kTarget, "FFmpeg conversion complete: {} bytes output", bytes);
  return temporary;
}

namespace {

// One decode of `path` into a store made once the track is known (Store::reserved_for).
template <typename Store>
std::expected<DecodedFormat, DecodeError> decode_into(const fs::path& path, const ProgressCallback& progress, bool convert_first,
                                                      const DecodeOptions& options, std::optional<Store>& samples_out) {
  brisel_core::log::info(kTarget, "Decoding an audio file (.{})", path.extension().string().empty() ? std::string("no extension") : path.extension().string().substr(1));

  std::optional<TemporaryWav> temporary;  // removed when this attempt ends, however it ends
  fs::path source_path = path;
  if (convert_first) {
    auto converted = convert_to_wav_with_ffmpeg(path, progress, options);
    if (!converted) return std::unexpected(converted.error());
    temporary.emplace(std::move(*converted));
    source_path = temporary->path();
  }

  auto source = brisel_core::importing::media::open_media_source(source_path);
  if (!source) return decode_failure(DecodeFailure::Other, source.error());
  const std::uint64_t file_bytes = source->byte_length();
  // The name is only a hint for the probe (its extension); the file is read through the source.
  auto opened = brisel_core::importing::container::open_container(std::move(*source), source_path.filename().string());
  if (!opened) {
    using brisel_core::importing::container::ContainerFailure;
    const auto kind = opened.error().kind() == ContainerFailure::DamagedHeader ? DecodeFailure::DamagedHeader : DecodeFailure::NotMedia;
    return decode_failure(kind, std::string(kProbeFailed) + opened.error().message());
  }
  AVFormatContext* const format = (*opened)->format();
  if (const int rc = avformat_find_stream_info(format, nullptr); rc < 0) {
    brisel_core::log::debug(kTarget, "Stream details incomplete ({}); decoding anyway", av_error_text(rc));
  }

  AVStream* stream = nullptr;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    AVStream* candidate = format->streams[i];
    if (candidate->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && candidate->codecpar->codec_id != AV_CODEC_ID_NONE) {
      stream = candidate;
      break;
    }
  }
  if (!stream) return decode_failure(DecodeFailure::NoAudioTrack, "No audio track found in file");

  const AVCodecParameters& parameters = *stream->codecpar;
  if (parameters.sample_rate <= 0) return decode_failure(DecodeFailure::Unreadable, std::string("Unknown sample rate"));
  auto sample_rate = static_cast<std::uint32_t>(parameters.sample_rate);
  auto channels = static_cast<std::uint16_t>(parameters.ch_layout.nb_channels > 0 ? parameters.ch_layout.nb_channels : 1);
  brisel_core::log::debug(kTarget, "Audio track: {}Hz, {} channels (from metadata)", sample_rate, channels);

  const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
  if (!codec) {
    return decode_failure(DecodeFailure::NoDecoder, "Failed to create decoder: no decoder for " + std::string(avcodec_get_name(parameters.codec_id)));
  }
  CodecContext decoder;
  decoder.context = avcodec_alloc_context3(codec);
  if (!decoder.context) return decode_failure(DecodeFailure::NoDecoder, "Failed to create decoder: out of memory");
  if (const int rc = avcodec_parameters_to_context(decoder.context, &parameters); rc < 0) {
    return decode_failure(DecodeFailure::NoDecoder, "Failed to create decoder: " + av_error_text(rc));
  }
  decoder.context->pkt_timebase = stream->time_base;
  decoder.context->thread_count = 1;
  if (const int rc = avcodec_open2(decoder.context, codec, nullptr); rc < 0) {
    return decode_failure(DecodeFailure::NoDecoder, "Failed to create decoder: " + av_error_text(rc));
  }

  // The track's stated length in frames, for progress only: a damaged or hostile file may state
  // anything, so nothing is sized by it beyond what its byte count makes plausible.
  std::optional<double> expected;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    const double frames = static_cast<double>(stream->duration) * av_q2d(stream->time_base) * sample_rate;
    if (std::isfinite(frames) && frames > 0) expected = frames * channels;
  }
  const std::uint64_t max_samples = options.max_samples.value_or(default_max_samples());

  // The stated length, when it is plausible for the file's size.
  std::optional<std::uint64_t> stated;
  if (expected && *expected <= static_cast<double>(file_bytes) * 64.0) stated = static_cast<std::uint64_t>(std::ceil(*expected));
  Store& samples = samples_out.emplace(Store::reserved_for(stated, sample_rate, channels, max_samples));
  const bool with_progress = progress && expected;
  std::uint32_t last = 0;

  Packet packet;
  Frame frame;
  if (!packet.packet || !frame.frame) return decode_failure(DecodeFailure::NoDecoder, "Failed to create decoder: out of memory");
  std::optional<FrameConverter> converter;
  std::string failure;

  // Takes every frame the decoder has ready; false when the decode must stop (failure set).
  const auto take_frames = [&]() -> bool {
    for (;;) {
      const int rc = avcodec_receive_frame(decoder.context, frame.frame);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
      if (rc < 0) {
        brisel_core::log::warn(kTarget, "Error decoding packet: {}", av_error_text(rc));
        return true;
      }
      if (!converter) {
        const int actual_channels = frame.frame->ch_layout.nb_channels > 0 ? frame.frame->ch_layout.nb_channels : channels;
        if (actual_channels != channels) {
          brisel_core::log::info(kTarget, "Channel count corrected: metadata={} actual={} (using actual)", channels, actual_channels);
          channels = static_cast<std::uint16_t>(actual_channels);
        }
        if (frame.frame->sample_rate > 0 && static_cast<std::uint32_t>(frame.frame->sample_rate) != sample_rate) {
          brisel_core::log::info(kTarget, "Sample rate corrected: metadata={} actual={} (using actual)", sample_rate, frame.frame->sample_rate);
          sample_rate = static_cast<std::uint32_t>(frame.frame->sample_rate);
        }
        converter.emplace(frame.frame->ch_layout, channels, static_cast<int>(sample_rate));
      }
      const std::size_t room = converter->room_for(frame.frame);
      if (auto added = converter->append(frame.frame, samples.tail(room)); !added) {
        brisel_core::log::warn(kTarget, "Error decoding packet: {}", added.error());
      }
      samples.taken(sample_rate, static_cast<std::uint16_t>(converter->channels()));
      av_frame_unref(frame.frame);
      if (samples.held_now(sample_rate, channels) > max_samples) {
        failure = fmt::format("Audio file is too long to decode: more than {} samples held ({:.1f} hours at {} Hz, {} channels)",
                              max_samples, Store::hours_within(max_samples, sample_rate, channels), sample_rate, channels);
        return false;
      }
      if (with_progress) {
        const double p = std::clamp(static_cast<double>(samples.decoded()) / *expected * 100.0, 0.0, 4294967295.0);
        const auto whole = static_cast<std::uint32_t>(p);
        if (whole >= last + 10 && whole <= 100) {
          progress(whole, fmt::format("Decoding audio: {}%", whole));
          last = whole;
        }
      }
    }
  };

  bool stopped = false;
  for (;;) {
    if (cancelled(options)) return decode_failure(DecodeFailure::Other, kCancelled);
    const int rc = av_read_frame(format, packet.packet);
    if (rc == AVERROR_EOF) break;
    if (rc < 0) {
      brisel_core::log::warn(kTarget, "Error reading packet: {}", av_error_text(rc));
      break;
    }
    if (packet.packet->stream_index != stream->index) {
      av_packet_unref(packet.packet);
      continue;
    }
    const int sent = avcodec_send_packet(decoder.context, packet.packet);
    av_packet_unref(packet.packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
      brisel_core::log::warn(kTarget, "Error decoding packet: {}", av_error_text(sent));
      continue;
    }
    if (!take_frames()) {
      stopped = true;
      break;
    }
  }
  if (!stopped) {
    // Codecs hold a few frames back; the end of the stream lets them go.
    avcodec_send_packet(decoder.context, nullptr);
    stopped = !take_frames();
    if (!stopped && converter) {
      converter->flush(samples.tail(converter->flush_room()));
      samples.taken(sample_rate, static_cast<std::uint16_t>(converter->channels()));
    }
  }

  if (progress) progress(100, "Decoding complete");
  if (!failure.empty()) return decode_failure(DecodeFailure::Other, failure);
  if (samples.decoded() == 0) return decode_failure(DecodeFailure::Unreadable, std::string("No audio samples decoded from file"));
  if (converter) channels = static_cast<std::uint16_t>(converter->channels());
  samples.finish();
  return DecodedFormat{sample_rate, channels};
}

}  // namespace

std::expected<DecodedAudio, DecodeError> decode_audio_file_inner(const fs::path& path, const ProgressCallback& progress, bool convert_first,
                                                                 const DecodeOptions& options) {
  std::optional<SampleStore> samples;
  auto format = decode_into(path, progress, convert_first, options, samples);
  if (!format) return std::unexpected(format.error());
  DecodedAudio audio;
  audio.sample_rate = format->sample_rate;
  audio.channels = format->channels;
  audio.duration_seconds = static_cast<double>(samples->size() / audio.channels) / audio.sample_rate;
  audio.samples = std::move(*samples).take();
  brisel_core::log::info(kTarget, "Decoded {} samples ({:.2f}s) at {}Hz, {} channels", audio.samples.size(), audio.duration_seconds,
                         audio.sample_rate, audio.channels);
  return audio;
}

std::expected<WhisperAudio, DecodeError> decode_audio_file_to_whisper_format_inner(const fs::path& path, const ProgressCallback& progress,
                                                                                  bool convert_first, const DecodeOptions& options) {
  std::optional<WhisperStore> samples;
  auto format = decode_into(path, progress, convert_first, options, samples);
  if (!format) return std::unexpected(format.error());
  if (auto failed = samples->failure(); !failed) return decode_failure(DecodeFailure::Other, failed.error());
  WhisperAudio audio;
  audio.sample_rate = format->sample_rate;
  audio.channels = format->channels;
  audio.duration_seconds = static_cast<double>(samples->decoded() / audio.channels) / audio.sample_rate;
  audio.samples = std::move(*samples).take();
  brisel_core::log::info(kTarget, "Decoded {:.2f}s at {}Hz, {} channels, to {} samples at 16kHz mono", audio.duration_seconds, audio.sample_rate,
                         audio.channels, audio.samples.size());
  return audio;
}

namespace {

// What the user reads of a decode's last failure. An audio track that does not decode (no sample
// rate, no samples, no decoder for it) says so in plain words with the libraries' cause beside it;
// "Unknown sample rate" alone tells nobody that the file is the trouble.
std::string failure_text(const DecodeError& error) {
  const DecodeFailure kind = error.kind();
  if (kind != DecodeFailure::Unreadable && kind != DecodeFailure::NoDecoder) return error.message();
  return "The file cannot be read as audio (" + error.message() + "). It may be damaged, or in a form Brisel cannot read: try another copy, " +
         "or save it again as MP3 or WAV.";
}

// A decode by `attempt` (path, progress, convert first, options); a file the libraries cannot read
// is retried once through ffmpeg when it is there.
template <typename Result, typename Attempt>
std::expected<Result, std::string> with_ffmpeg_retry(const fs::path& path, const ProgressCallback& progress, const DecodeOptions& options,
                                                     Attempt&& attempt) {
  const bool convert_first = converted_before_decoding(path);
  auto first = attempt(path, progress, convert_first, options);
  if (first) return std::move(*first);
  const DecodeError& error = first.error();
  const auto failed_first = [&]() -> std::expected<Result, std::string> { return std::unexpected(failure_text(error)); };
  if (convert_first) return failed_first();
  const DecodeFailure kind = error.kind();
  const bool unreadable = kind == DecodeFailure::NotMedia || kind == DecodeFailure::DamagedHeader || kind == DecodeFailure::NoAudioTrack ||
                          kind == DecodeFailure::NoDecoder;
  if (!unreadable) return failed_first();
  const auto ffmpeg = options.find_ffmpeg ? options.find_ffmpeg() : locate_ffmpeg_on_path();
  if (!ffmpeg) return failed_first();
  brisel_core::log::warn(kTarget, "Could not decode {} directly ({}); retrying through FFmpeg", path.string(), error.message());
  DecodeOptions again = options;
  again.find_ffmpeg = [ffmpeg] { return ffmpeg; };
  auto second = attempt(path, progress, true, again);
  if (second) return std::move(*second);
  if (second.error().kind() != DecodeFailure::ConversionFailed) return std::unexpected(failure_text(second.error()));
  // FFmpeg could not read it either. Its exit status says nothing to the user; what the libraries
  // found does: a file with no audio track, or no audio or video file at all.
  const std::string cause = error.message().substr(std::min(error.message().size(), kProbeFailed.size()));
  // A recording of a known format whose header does not read was cut short (a copy or download
  // that stopped before the index at its end) or damaged.
  if (kind == DecodeFailure::DamagedHeader) return std::unexpected("The file is cut short or damaged (" + cause + ")");
  if (kind == DecodeFailure::NotMedia) return std::unexpected("The file is not an audio or video recording (" + cause + ")");
  return failed_first();
}

}  // namespace

std::expected<DecodedAudio, std::string> decode_audio_file_with_progress(const fs::path& path, const ProgressCallback& progress,
                                                                        const DecodeOptions& options) {
  return with_ffmpeg_retry<DecodedAudio>(path, progress, options, [](const auto&... a) { return decode_audio_file_inner(a...); });
}

std::expected<WhisperAudio, std::string> decode_audio_file_to_whisper_format(const fs::path& path, const ProgressCallback& progress,
                                                                            const DecodeOptions& options) {
  return with_ffmpeg_retry<WhisperAudio>(path, progress, options,
                                         [](const auto&... a) { return decode_audio_file_to_whisper_format_inner(a...); });
}

}  // namespace app_lib::audio::decoder
