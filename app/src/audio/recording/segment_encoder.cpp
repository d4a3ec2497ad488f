#include "audio/recording/segment_encoder.h"

#include <algorithm>
#include <bit>
#include <optional>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include <fmt/format.h>

#include "audio/codec/audio_check.h"
#include "log/log.h"
#include "process/child_process.h"
#include "process/streamed_child.h"
#include "recording/atomic_file.h"
#include "sync/cancel_token.h"
#include "sync/clock.h"

namespace app_lib::audio::segment_encoder {

namespace {

constexpr auto kTarget = "app_lib::audio::incremental_saver";
namespace fs = std::filesystem;
static_assert(std::endian::native == std::endian::little, "samples are handed to FFmpeg as little-endian floats");

constexpr std::string_view kPartialPrefix = ".audio_chunk_";
constexpr std::string_view kPartialSuffix = ".mp4.partial";

// The number in ".audio_chunk_<digits>.mp4.partial".
std::optional<std::uint32_t> partial_number(std::string_view name) {
  if (!name.starts_with(kPartialPrefix) || !name.ends_with(kPartialSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(kPartialPrefix.size(), name.size() - kPartialPrefix.size() - kPartialSuffix.size());
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::uint32_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

// FFmpeg reads "%" in an output name as the start of the segment number's pattern.
std::string escape_pattern(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  return out;
}

std::string checkpoint_name(std::uint32_t number) { return fmt::format("audio_chunk_{:03}.mp4", number); }

// How far FFmpeg may fall behind the recording before the writer gives up on it: five minutes of
// audio (or two segments, when they are longer), at most about 58 MB at 48 kHz. Audio held back by
// the consent question reaches the writer all at once when it is released.
constexpr std::uint64_t kQueueSeconds = 300;

// How often the report thread looks whether it is to stop.
constexpr auto kReportTick = std::chrono::milliseconds(100);

}  // namespace

std::uint64_t whole_frames(std::uint64_t samples) { return std::max<std::uint64_t>(samples / kFrameSamples, 1) * kFrameSamples; }

std::expected<std::unique_ptr<SegmentEncoder>, std::string> SegmentEncoder::start(const fs::path& dir, std::uint32_t sample_rate,
                                                                                  std::uint64_t segment_samples, std::uint32_t first_number,
                                                                                  encode_ffmpeg::FfmpegRun run) {
  const auto program = run.locate ? run.locate() : std::nullopt;
  if (!program) return std::unexpected(std::string("FFmpeg not found. Please install FFmpeg to save recordings."));
  // FFmpeg cuts before the first packet at or past the segment time, given in whole microseconds:
  // rounded down, the cut falls exactly on the frame that starts the next segment.
  const std::uint64_t micros = whole_frames(segment_samples) * 1'000'000 / sample_rate;
  const std::string segment_time = fmt::format("{}.{:06}", micros / 1'000'000, micros % 1'000'000);
  const std::string pattern = "file:" + escape_pattern((dir / kPartialPrefix).string()) + "%03d" + std::string(kPartialSuffix);
  const std::vector<std::string> args = {program->string(), "-hide_banner", "-nostats", "-loglevel", "error",
                                         "-f", "f32le", "-ar", std::to_string(sample_rate), "-ac", "1", "-i", "pipe:0",
                                         "-map", "0:a", "-c:a", "aac", "-b:a", "192k", "-profile:a", "aac_low",
                                         "-f", "segment", "-segment_format", "mp4", "-segment_time", segment_time,
                                         "-segment_start_number", std::to_string(first_number), "-reset_timestamps", "1",
                                         "-segment_list", "pipe:1", "-segment_list_type", "flat", pattern};
  auto child = brisel_core::process::StreamedChild::start(*program, args);
  if (!child) return std::unexpected("Failed to spawn FFmpeg process: " + child.error());
  std::unique_ptr<SegmentEncoder> encoder(new SegmentEncoder(dir, std::move(run)));
  encoder->child_ = std::move(*child);
  encoder->sample_rate_ = sample_rate;
  encoder->segment_samples_ = whole_frames(segment_samples);
  encoder->first_number_ = first_number;
  encoder->max_queued_samples_ = std::max<std::uint64_t>(2 * whole_frames(segment_samples), kQueueSeconds * sample_rate);
  encoder->input_thread_ = std::thread([raw = encoder.get()] { raw->write_input(); });
  encoder->report_thread_ = std::thread([raw = encoder.get()] { raw->read_reports(); });
  brisel_core::log::info(kTarget, "Started one encoder for the recording: {} s segments from number {}", segment_time, first_number);
  return encoder;
}

SegmentEncoder::SegmentEncoder(fs::path dir, encode_ffmpeg::FfmpegRun run) : dir_(std::move(dir)), run_(std::move(run)) {}

SegmentEncoder::~SegmentEncoder() { abandon(); }

std::optional<std::uint32_t> SegmentEncoder::settle(const std::string& line) {
  const std::string name = fs::path(line).filename().string();
  const auto number = partial_number(name);
  if (!number) {
    brisel_core::log::debug(kTarget, "FFmpeg reported an unexpected segment: {}", line);
    return std::nullopt;
  }
  const fs::path partial = dir_ / name;
  const std::uint64_t expected = expected_samples(*number);
  const auto decoded = audio_check::decoded_samples(partial);
  if (!decoded || *decoded < expected) {
    brisel_core::log::warn(kTarget, "Segment {} is not whole ({} of {} samples decode): its audio stays in its WAV file", *number,
                           decoded ? std::to_string(*decoded) : std::string("none"), expected);
    std::error_code removed;
    fs::remove(partial, removed);
    return std::nullopt;
  }
  // Settled only once the MP4 and its name are on the disk: the segment's WAV file, the only
  // other copy of its audio, is deleted as soon as this answers.
  if (auto placed = brisel_core::recording::atomic_file::put_in_place(partial, dir_ / checkpoint_name(*number)); !placed) {
    brisel_core::log::warn(kTarget, "Could not put segment {} in place: {}", *number, placed.error().message());
    return std::nullopt;
  }
  return number;
}

std::uint64_t SegmentEncoder::expected_samples(std::uint32_t number) {
  std::lock_guard lock(mutex_);
  const std::uint64_t before = static_cast<std::uint64_t>(number - std::min(number, first_number_)) * segment_samples_;
  const std::uint64_t output = fed_samples_ + kEncoderDelay;
  return output > before ? std::min(segment_samples_, output - before) : 0;
}

void SegmentEncoder::read_reports() {
  auto& clock = *brisel_core::sync::system_clock();
  for (;;) {
    auto read = child_->read_line(clock, clock.now() + kReportTick);
    if (read.kind == brisel_core::process::LineRead::Kind::Line) {
      {
        std::lock_guard lock(mutex_);
        settling_ = true;
      }
      const auto n = settle(read.text);
      std::lock_guard lock(mutex_);
      settling_ = false;
      settled_ = std::chrono::steady_clock::now();
      if (n) {
        finished_.push_back(*n);
        progressed_ = settled_;
      }
      changed_.notify_all();
      continue;
    }
    std::lock_guard lock(mutex_);
    if (read.kind == brisel_core::process::LineRead::Kind::TimedOut && !stopping_) continue;
    output_ended_ = true;
    changed_.notify_all();
    return;
  }
}

void SegmentEncoder::write_input() {
  auto& clock = *brisel_core::sync::system_clock();
  std::unique_lock lock(mutex_);
  // Every way out tells a waiting finish.
  struct Done {
    SegmentEncoder& encoder;
    ~Done() {
      encoder.input_done_ = true;
      encoder.changed_.notify_all();
    }
  } done{*this};
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || input_ending_ || !queue_.empty(); });
    if (stopping_) return;
    if (queue_.empty()) {
      lock.unlock();
      child_->close_input();
      lock.lock();
      return;
    }
    std::vector<float> block = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size() * sizeof(float));
    auto written = child_->write_until(bytes, clock, clock.now() + run_.encode_timeout, run_.cancel);
    lock.lock();
    queued_samples_ -= block.size();
    progressed_ = std::chrono::steady_clock::now();
    if (!written) {
      using brisel_core::process::WriteFailure;
      switch (written.error().kind()) {
        case WriteFailure::TimedOut:
          input_error_ = fmt::format("FFmpeg took no audio for {} s and was stopped", run_.encode_timeout.count() / 1000.0);
          break;
        case WriteFailure::Cancelled: input_error_ = "FFmpeg was stopped: the encoding was cancelled"; break;
        case WriteFailure::Failed: input_error_ = "FFmpeg stopped taking audio: " + written.error().message(); break;
      }
      queue_.clear();
      queued_samples_ = 0;
      changed_.notify_all();
      return;
    }
  }
}

std::vector<std::uint32_t> SegmentEncoder::take_finished() {
  std::lock_guard lock(mutex_);
  return std::exchange(finished_, {});
}

std::expected<void, std::string> SegmentEncoder::feed(std::span<const float> samples) {
  if (!child_) return std::unexpected(std::string("the encoder has stopped"));
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    if (input_error_) {
      failure = *input_error_;
    } else if (queued_samples_ + samples.size() > max_queued_samples_) {
      failure = fmt::format("FFmpeg fell {:.2f}s of audio behind the recording", static_cast<double>(queued_samples_) / sample_rate_);
    } else {
      queue_.emplace_back(samples.begin(), samples.end());
      queued_samples_ += samples.size();
      fed_samples_ += samples.size();
      changed_.notify_all();
    }
  }
  if (!failure) return {};
  abandon();  // what it finished before it stopped stays in place, for take_finished
  return std::unexpected(std::move(*failure));
}

std::expected<std::vector<std::uint32_t>, std::string> SegmentEncoder::finish(std::chrono::milliseconds stall) {
  if (!child_) return std::unexpected(std::string("the encoder has stopped"));
  auto& clock = *brisel_core::sync::system_clock();
  std::optional<std::string> failure;
  // FFmpeg that runs, or waits for a processor on a loaded machine, is making progress though
  // nothing shows yet; one that waits on something else stands still. Running without taking audio
  // or finishing a segment counts for a while only (encoder::kBusyStalls stalls), so that an
  // FFmpeg spinning on the spot is stopped too.
  const pid_t pid = child_->pid();
  auto ran_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::nanoseconds> busy = brisel_core::process::busy_time(pid);
  const auto ran = [&] {
    const auto now = brisel_core::process::busy_time(pid);
    const bool more = now && busy && *now > *busy;
    if (now) busy = now;
    return more;
  };
  {
    std::unique_lock lock(mutex_);
    input_ending_ = true;
    progressed_ = std::chrono::steady_clock::now();
    changed_.notify_all();
    // First the queued audio into FFmpeg's pipe, then FFmpeg's last segment and its exit: each
    // waited for while FFmpeg keeps making progress.
    for (bool input_written = false; !failure;) {
      if (run_.cancel && run_.cancel->is_cancelled()) {
        failure = "FFmpeg was stopped: the encoding was cancelled";
        break;
      }
      if (input_done_ && !input_written) {
        input_written = true;
        failure = input_error_;
        continue;
      }
      if (input_written && output_ended_) break;
      const auto now = std::chrono::steady_clock::now();
      if (ran()) ran_at = now;
      // No stall is counted while this process settles a segment, nor for the stall after it.
      if (!settling_ && (now - std::max({progressed_, settled_, ran_at}) >= stall || now - progressed_ >= encode_ffmpeg::kBusyStalls * stall)) {
        failure = fmt::format("FFmpeg made no progress for {} s and was stopped", stall.count() / 1000.0);
        break;
      }
      clock.wait_until(lock, changed_, clock.now() + kReportTick, [&] { return input_done_ != input_written || output_ended_; });
    }
  }
  if (!failure) {
    if (input_thread_.joinable()) input_thread_.join();
    // Its exit, waited for as long as it keeps running (for a while).
    auto status = child_->wait_until(clock, clock.now() + stall);
    for (int waits = 1; !status && waits < encode_ffmpeg::kBusyStalls && ran(); ++waits) status = child_->wait_until(clock, clock.now() + stall);
    if (!status) {
      failure = fmt::format("FFmpeg made no progress for {} s and was stopped", stall.count() / 1000.0);
    } else if (status->exit_code != 0) {
      failure = "FFmpeg process failed with status: " + status->text();
    }
  }
  if (failure) {
    abandon();
    return std::unexpected(*failure);
  }
  stop_threads();
  child_.reset();
  remove_partials();
  return take_finished();
}

bool SegmentEncoder::starts_with_unmarked_priming(const fs::path& file) {
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, file.c_str(), nullptr, nullptr) < 0) return false;
  bool unmarked = false;
  AVPacket* packet = av_packet_alloc();
  if (packet && avformat_find_stream_info(format, nullptr) >= 0) {
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    while (stream >= 0 && av_read_frame(format, packet) >= 0) {
      const bool ours = packet->stream_index == stream;
      if (ours) {
        std::size_t size = 0;
        const bool skips = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &size) != nullptr && size >= 4;
        unmarked = packet->pts != AV_NOPTS_VALUE && packet->pts >= 0 && !skips;
      }
      av_packet_unref(packet);
      if (ours) break;
    }
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return unmarked;
}

void SegmentEncoder::stop_threads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (input_thread_.joinable()) input_thread_.join();
  if (report_thread_.joinable()) report_thread_.join();
}

void SegmentEncoder::abandon() {
  if (!child_) return;
  child_->kill();  // a write the input thread is waiting in fails now
  stop_threads();  // the report thread settles what FFmpeg reported before it ended
  child_.reset();
  remove_partials();
}

void SegmentEncoder::remove_partials() {
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code removed;
    if (partial_number(it->path().filename().string())) fs::remove(it->path(), removed);
  }
}

}  // namespace app_lib::audio::segment_encoder
