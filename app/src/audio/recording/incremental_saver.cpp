#include "audio/recording/incremental_saver.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <span>
#include <tuple>

#include <nlohmann/json.hpp>

#include "audio/codec/audio_check.h"
#include "audio/codec/decoder.h"
#include "audio/recording/segment_encoder.h"
#include "audio/diarization/transient_sink.h"
#include "database/date_time.h"
#include "database/models/json_writer.h"
#include "log/log.h"
#include "partial/partial.h"
#include "recording/atomic_file.h"
#include "recording/metadata_file.h"
#include "text/unicode.h"

namespace app_lib::audio::incremental_saver {

namespace {

namespace fs = std::filesystem;
static_assert(std::endian::native == std::endian::little, "checkpoint samples are handed to FFmpeg as little-endian floats");

constexpr std::string_view kPrefix = "audio_chunk_";

// The number of "audio_chunk_<digits><extension>", or nothing for any other name.
std::optional<std::uint64_t> checkpoint_number(const std::string& name, std::string_view extension) {
  if (!name.starts_with(kPrefix) || !name.ends_with(extension)) return std::nullopt;
  const std::string_view digits = std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - extension.size());
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string AudioRecoveryStatus::to_json() const {
  std::string out;
  brisel_core::database::models::json::ObjectWriter(out)
      .text("status", status)
      .integer("chunk_count", chunk_count)
      .real("estimated_duration_seconds", estimated_duration_seconds)
      .text("audio_file_path", audio_file_path)
      .text("message", message)
      .close();
  return out;
}

fs::path checkpoint_path(const fs::path& checkpoints_dir, std::uint32_t number, std::string_view extension) {
  return checkpoints_dir / fmt::format("{}{:03}{}", kPrefix, number, extension);
}

IncrementalAudioSaver::IncrementalAudioSaver(fs::path meeting_folder, std::uint32_t sample_rate, Options options)
    : checkpoints_dir_(meeting_folder / ".checkpoints"),
      meeting_folder_(std::move(meeting_folder)),
      samples_per_checkpoint_(options.samples_per_checkpoint ? options.samples_per_checkpoint : 30ull * sample_rate),
      sample_rate_(sample_rate),
      options_(std::move(options)) {
  streaming_ = options_.one_encoder;
  // Whole AAC frames, and room for the first segment's priming.
  segment_samples_ = std::max<std::uint64_t>(segment_encoder::whole_frames(samples_per_checkpoint_), 2 * segment_encoder::kFrameSamples);
}

IncrementalAudioSaver::IncrementalAudioSaver(IncrementalAudioSaver&&) noexcept = default;
IncrementalAudioSaver& IncrementalAudioSaver::operator=(IncrementalAudioSaver&&) noexcept = default;
IncrementalAudioSaver::~IncrementalAudioSaver() = default;

std::expected<IncrementalAudioSaver, std::string> IncrementalAudioSaver::create(const fs::path& meeting_folder, std::uint32_t sample_rate,
                                                                               Options options) {
  const fs::path dir = meeting_folder / ".checkpoints";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::unexpected("Checkpoints directory does not exist: " + dir.string());
  return IncrementalAudioSaver(meeting_folder, sample_rate, std::move(options));
}

std::uint64_t IncrementalAudioSaver::pending_samples() const {
  std::uint64_t total = 0;
  for (const auto& block : pending_chunks_) total += block.size();
  return total;
}

std::vector<float> IncrementalAudioSaver::concatenated() const {
  std::vector<float> samples;
  samples.reserve(pending_samples());
  for (const auto& block : pending_chunks_) samples.insert(samples.end(), block.begin(), block.end());
  return samples;
}

void IncrementalAudioSaver::journal(std::span<const float> block) { journal(block, pending_chunks_.empty()); }

void IncrementalAudioSaver::journal(std::span<const float> block, bool open_new) {
  if (open_new) {
    journal_.reset();
    const fs::path file = checkpoint_path(checkpoints_dir_, checkpoint_count_, ".wav");
    auto sink = transient_sink::TransientAudioSink::create(file, sample_rate_);
    if (!sink) {
      brisel_core::log::warn(kTarget, "Could not keep the open checkpoint on disk as it grows ({}): it waits in memory until it is encoded",
                             sink.error());
      journal_whole_ = false;
      return;
    }
    journal_ = std::make_unique<transient_sink::TransientAudioSink>(std::move(*sink));
    journal_whole_ = true;
  }
  if (!journal_ || !journal_whole_) return;
  if (auto written = journal_->write(block); !written) {
    brisel_core::log::warn(kTarget, "Could not append to the open checkpoint's file ({}): it waits in memory until it is encoded", written.error());
    journal_whole_ = false;
  }
}

bool IncrementalAudioSaver::close_journal() {
  if (!journal_) return false;
  auto closed = journal_->finalize();
  journal_.reset();
  if (!closed) brisel_core::log::warn(kTarget, "Could not close the open checkpoint's file: {}", closed.error());
  return std::exchange(journal_whole_, false) && closed.has_value();
}

std::uint64_t IncrementalAudioSaver::segment_target() const {
  // The encoder's output starts with its priming, which the first segment holds: its WAV file
  // covers that much less input, so every later one starts where its segment does.
  return checkpoint_count_ == 0 ? segment_samples_ - segment_encoder::kEncoderDelay : segment_samples_;
}

std::expected<void, std::string> IncrementalAudioSaver::add_to_stream(std::span<const float> samples) {
  for (std::span<const float> rest = samples; !rest.empty();) {
    const std::uint64_t take = std::min<std::uint64_t>(rest.size(), segment_target() - open_samples_);
    journal(rest.first(take), open_samples_ == 0);
    // Kept in memory too while the segment is open: should FFmpeg fail, it opens the first
    // checkpoint encoded on its own instead of becoming a short checkpoint of its own.
    pending_chunks_.emplace_back(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
    open_samples_ += take;
    rest = rest.subspan(take);
    if (open_samples_ == segment_target()) {
      UnfinishedSegment segment{checkpoint_count_, open_samples_, {}};
      if (!close_journal()) {
        brisel_core::log::warn(kTarget, "Segment {} is not whole on disk: it is held in memory until FFmpeg has finished it", checkpoint_count_);
        segment.held = std::move(pending_chunks_);
      }
      unfinished_.push_back(std::move(segment));
      ++checkpoint_count_;
      open_samples_ = 0;
      pending_chunks_.clear();
    }
  }
  if (!encoder_) {
    auto started = segment_encoder::SegmentEncoder::start(checkpoints_dir_, sample_rate_, segment_samples_, 0, options_.ffmpeg);
    if (!started) {
      fall_back(started.error());
      return std::unexpected(started.error());
    }
    encoder_ = std::move(*started);
  }
  if (auto fed = encoder_->feed(samples); !fed) {
    fall_back(fed.error());
    return fed;
  }
  settle_segments(encoder_->take_finished());
  return {};
}

void IncrementalAudioSaver::settle_segments(const std::vector<std::uint32_t>& finished) {
  std::optional<std::uint32_t> latest;
  for (const std::uint32_t n : finished) {
    latest = std::max(latest.value_or(n), n);
    std::uint64_t samples = segment_samples_;
    const auto it = std::find_if(unfinished_.begin(), unfinished_.end(), [n](const auto& entry) { return entry.number == n; });
    if (it != unfinished_.end()) {
      samples = it->samples;
      unfinished_.erase(it);
    } else if (n >= checkpoint_count_) {
      // The encoder's last frames alone, past the end of the last segment's input.
      checkpoint_count_ = n + 1;
    }
    // The segment's audio is in its MP4 now.
    std::error_code ec;
    fs::remove(checkpoint_path(checkpoints_dir_, n, ".wav"), ec);
    brisel_core::log::info(kTarget, "Saved checkpoint {}: {:.2f}s of audio ({} samples)", n + 1, static_cast<double>(samples) / sample_rate_, samples);
  }
  // A segment before one FFmpeg finished was not whole and never will be: what only memory holds
  // of it goes to its WAV file.
  if (latest) (void)write_held_segments(*latest);
}

std::expected<void, std::string> IncrementalAudioSaver::write_held_segments(std::uint32_t below) {
  std::expected<void, std::string> result;
  for (auto& segment : unfinished_) {
    if (segment.number >= below || segment.held.empty()) continue;
    if (auto written = write_wav(segment.number, segment.held); !written) {
      if (result) result = std::unexpected(written.error());
      continue;
    }
    segment.held.clear();
    brisel_core::log::info(kTarget, "Wrote the held audio of segment {} to its WAV file", segment.number);
  }
  return result;
}

void IncrementalAudioSaver::fall_back(const std::string& why) {
  brisel_core::log::warn(kTarget, "The recording's encoder failed ({}): the rest is encoded one checkpoint at a time", why);
  if (encoder_) {
    settle_segments(encoder_->take_finished());
    encoder_.reset();
  }
  // The open segment's audio waits for the next checkpoint, its WAV file growing on as the journal.
  open_samples_ = 0;
  streaming_ = false;
  // FFmpeg finishes none of the closed segments now.
  if (auto written = write_held_segments(checkpoint_count_); !written) {
    brisel_core::log::warn(kTarget, "Held audio stays in memory until the disk takes it: {}", written.error());
  }
}

std::expected<void, std::string> IncrementalAudioSaver::add_chunk(recording_state::AudioChunk chunk) {
  if (streaming_) {
    if (chunk.data.empty()) return {};
    return add_to_stream(chunk.data);
  }
  if (!chunk.data.empty()) {
    journal(chunk.data);
    pending_chunks_.push_back(std::move(chunk.data));
  }
  if (pending_samples() < samples_per_checkpoint_) return {};
  // Segments of the encoder that only memory holds (the disk was full when it failed) get another
  // try at each checkpoint.
  (void)write_held_segments(checkpoint_count_);
  const bool journaled = close_journal();
  if (backoff_left_ > 0) {
    // FFmpeg failed lately: trying it on every checkpoint would hold the recording's audio back
    // for a whole time-out each time, so this one goes to disk as it is.
    --backoff_left_;
    if (!spill_to_disk(journaled)) drop_oldest_beyond_limit();
    return {};
  }
  const auto began = std::chrono::steady_clock::now();
  auto saved = save_checkpoint();
  if (saved) {
    failures_in_a_row_ = 0;
    pending_chunks_.clear();
    return {};
  }
  back_off(std::chrono::steady_clock::now() - began);
  if (!spill_to_disk(journaled)) drop_oldest_beyond_limit();
  return saved;
}

void IncrementalAudioSaver::back_off(std::chrono::steady_clock::duration took) {
  ++failures_in_a_row_;
  const std::uint64_t doubling = std::uint64_t{1} << std::min<std::uint32_t>(failures_in_a_row_ - 1, 31);
  // The audio that arrived while the attempt ran waits in the pipeline's channel: the back-off
  // lasts long enough for it to drain.
  const double checkpoint_seconds = static_cast<double>(samples_per_checkpoint_) / sample_rate_;
  const double took_seconds = std::chrono::duration<double>(took).count();
  const auto covering = static_cast<std::uint64_t>(std::ceil(2.0 * took_seconds / checkpoint_seconds));
  backoff_left_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max(doubling, covering), options_.max_backoff_checkpoints));
  brisel_core::log::warn(kTarget, "Encoding failed {} time(s) in a row; the next {} checkpoint(s) are kept as WAV files before FFmpeg is tried again",
                         failures_in_a_row_, backoff_left_);
}

std::expected<void, std::string> IncrementalAudioSaver::save_checkpoint() {
  const std::vector<float> samples = concatenated();
  if (samples.empty()) {
    brisel_core::log::warn(kTarget, "Attempted to save empty checkpoint, skipping");
    return {};
  }
  const fs::path file = checkpoint_path(checkpoints_dir_, checkpoint_count_);
  encode_ffmpeg::FfmpegRun run = options_.ffmpeg;
  if (options_.checkpoint_cancel) run.cancel = options_.checkpoint_cancel;
  auto encoded = encode_ffmpeg::encode_single_audio(std::as_bytes(std::span(samples)), sample_rate_, 1, file, run);
  if (!encoded) return encoded;
  // Saved only once it decodes whole; until then the audio stays where it is (memory, its WAV file).
  if (const auto decoded = audio_check::decoded_samples(file); !decoded || *decoded < samples.size()) {
    std::error_code removed;
    fs::remove(file, removed);
    return std::unexpected(fmt::format("The encoded checkpoint does not decode whole ({} of {} samples)", decoded.value_or(0), samples.size()));
  }
  // The checkpoint's audio, appended as it came, is in the MP4 now.
  std::error_code ec;
  fs::remove(checkpoint_path(checkpoints_dir_, checkpoint_count_, ".wav"), ec);
  ++checkpoint_count_;
  brisel_core::log::info(kTarget, "Saved checkpoint {}: {:.2f}s of audio ({} samples)", checkpoint_count_,
                         static_cast<double>(samples.size()) / sample_rate_, samples.size());
  return {};
}

std::expected<void, std::string> IncrementalAudioSaver::keep_pending_for_recovery() {
  if (streaming_) {
    // The open segment is its WAV file already (or else it is written from memory below);
    // FFmpeg's unfinished segment is not needed.
    open_samples_ = 0;
    if (encoder_) {
      settle_segments(encoder_->take_finished());
      encoder_.reset();
    }
    streaming_ = false;
  }
  auto held = write_held_segments(checkpoint_count_);
  const double seconds = static_cast<double>(pending_samples()) / sample_rate_;
  if (close_journal()) {
    ++checkpoint_count_;
    pending_chunks_.clear();
  } else if (auto written = write_pending_wav(); !written) {
    return written;
  }
  if (seconds > 0) brisel_core::log::info(kTarget, "Kept the last {:.2f}s of the running recording on disk for the recovery", seconds);
  return held;
}

bool IncrementalAudioSaver::spill_to_disk(bool journaled) {
  const double seconds = static_cast<double>(pending_samples()) / sample_rate_;
  if (journaled && !pending_chunks_.empty()) {
    ++checkpoint_count_;
    pending_chunks_.clear();
  } else if (auto written = write_pending_wav(); !written) {
    return false;
  }
  if (seconds > 0) {
    brisel_core::log::warn(kTarget, "Encoding keeps failing: kept {:.2f}s of audio on disk as {} until it can be encoded", seconds,
                           checkpoint_path(checkpoints_dir_, checkpoint_count_ - 1, ".wav").filename().string());
  }
  return true;
}

std::expected<void, std::string> IncrementalAudioSaver::write_pending_wav() {
  if (pending_chunks_.empty()) return {};
  if (auto written = write_wav(checkpoint_count_, pending_chunks_); !written) return written;
  ++checkpoint_count_;
  pending_chunks_.clear();
  return {};
}

std::expected<void, std::string> IncrementalAudioSaver::write_wav(std::uint32_t number, const std::vector<std::vector<float>>& blocks) {
  const fs::path file = checkpoint_path(checkpoints_dir_, number, ".wav");
  const fs::path partial = encode_ffmpeg::partial_path_for(file);
  auto fail = [&](const std::string& why) -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove(partial, ec);
    brisel_core::log::error(kTarget, "Could not keep the unsaved audio on disk at {}: {}", file.string(), why);
    return std::unexpected(why);
  };
  auto sink = transient_sink::TransientAudioSink::create(partial, sample_rate_);
  if (!sink) return fail(sink.error());
  for (const auto& block : blocks) {
    if (auto written = sink->write(block); !written) return fail(written.error());
  }
  if (auto closed = sink->finalize(); !closed) return fail(closed.error());
  if (auto placed = brisel_core::recording::atomic_file::put_in_place(partial, file); !placed) return fail(placed.error().message());
  return {};
}

void IncrementalAudioSaver::drop_oldest_beyond_limit() {
  const std::uint64_t limit = samples_per_checkpoint_ * options_.pending_checkpoints_limit;
  std::uint64_t total = pending_samples();
  std::uint64_t dropped = 0;
  std::size_t blocks = 0;
  while (total > limit && blocks < pending_chunks_.size()) {
    total -= pending_chunks_[blocks].size();
    dropped += pending_chunks_[blocks].size();
    ++blocks;
  }
  if (blocks == 0) return;
  pending_chunks_.erase(pending_chunks_.begin(), pending_chunks_.begin() + static_cast<std::ptrdiff_t>(blocks));
  brisel_core::log::error(kTarget, "Dropped the oldest {:.2f}s of unsaved audio: neither FFmpeg nor the disk accepts it",
                          static_cast<double>(dropped) / sample_rate_);
}

encode_ffmpeg::FfmpegRun IncrementalAudioSaver::stop_run() const {
  encode_ffmpeg::FfmpegRun run = options_.ffmpeg;
  run.stall_timeout = options_.stop_stall;
  return run;
}

std::expected<fs::path, std::string> IncrementalAudioSaver::finalize() {
  brisel_core::log::info(kTarget, "Finalizing incremental recording...");
  if (streaming_) {
    if (open_samples_ > 0) {
      UnfinishedSegment segment{checkpoint_count_, open_samples_, {}};
      if (!close_journal()) segment.held = std::move(pending_chunks_);
      unfinished_.push_back(std::move(segment));
      ++checkpoint_count_;
      open_samples_ = 0;
      pending_chunks_.clear();
    }
    if (encoder_) {
      auto finished = encoder_->finish(options_.stop_stall);
      if (finished) {
        settle_segments(*finished);
      } else {
        settle_segments(encoder_->take_finished());
        brisel_core::log::warn(kTarget, "The recording's encoder did not end well ({}): its unfinished segments are encoded from their WAV files",
                               finished.error());
      }
      encoder_.reset();
    }
    streaming_ = false;
  }
  // The join reads every segment from disk: what only memory holds goes there first.
  if (auto written = write_held_segments(checkpoint_count_); !written) return std::unexpected(written.error());
  if (!pending_chunks_.empty()) {
    brisel_core::log::info(kTarget, "Saving final checkpoint with remaining {} chunks", pending_chunks_.size());
    // As its WAV file: the join encodes it, with whatever else came after the stream, as the
    // stream's continuation.
    if (close_journal()) {
      ++checkpoint_count_;
      pending_chunks_.clear();
    } else if (auto written = write_pending_wav(); !written) {
      return std::unexpected(written.error());
    }
  }
  auto merged = merge_checkpoints();
  if (!merged) return merged;
  brisel_core::log::info(kTarget, "Cleaning up {} checkpoint files", checkpoint_count_);
  if (auto removed = remove_merged_checkpoints(meeting_folder_); !removed) {
    brisel_core::log::warn(kTarget, "Failed to clean up checkpoints directory: {}", removed.error());
  } else if (*removed > 0) {
    brisel_core::log::warn(kTarget, "Kept {} checkpoint file(s) that the joined audio does not hold", *removed);
  }
  brisel_core::log::info(kTarget, "Finalized recording: {}", merged->string());
  return merged;
}

std::expected<fs::path, std::string> IncrementalAudioSaver::merge_checkpoints() {
  if (checkpoint_count_ == 0) return std::unexpected(std::string("No audio checkpoints to merge - recording may have failed"));
  const fs::path output = meeting_folder_ / "audio.mp4";
  brisel_core::log::info(kTarget, "Merging {} checkpoints into final audio file...", checkpoint_count_);
  std::vector<fs::path> files;
  files.reserve(checkpoint_count_);
  for (std::uint32_t n = 0; n < checkpoint_count_; ++n) {
    const fs::path file = checkpoint_path(checkpoints_dir_, n);
    const fs::path kept = checkpoint_path(checkpoints_dir_, n, ".wav");
    const bool encoded = is_file(file);
    // Both when both are there: the WAV copy stands in should the MP4 not read.
    if (encoded) files.push_back(file);
    if (is_file(kept)) files.push_back(kept);
    if (!encoded && !is_file(kept)) return std::unexpected("Checkpoint file missing: " + file.string());
  }
  auto joined = join_checkpoints(files, output, stop_run());
  if (!joined) return std::unexpected(joined.error());
  record_merge(meeting_folder_, *joined);
  brisel_core::log::info(kTarget, "Successfully merged {} checkpoints into the meeting's audio", checkpoint_count_);
  return output;
}

namespace {

// The last `count` samples `file` decodes to (its first channel), zeros in front when it holds
// fewer.
std::expected<std::vector<float>, std::string> last_samples(const fs::path& file, std::size_t count) {
  auto decoded = decoder::decode_audio_file_with_progress(file);
  if (!decoded) return std::unexpected(decoded.error());
  const std::size_t channels = std::max<std::size_t>(decoded->channels, 1);
  const std::size_t frames = decoded->samples.size() / channels;
  std::vector<float> tail(count, 0.0f);
  for (std::size_t i = 0; i < std::min(count, frames); ++i) tail[count - 1 - i] = decoded->samples[(frames - 1 - i) * channels];
  return tail;
}

// A segment of the one encoder's stream: an MP4 file that does not mark its own priming.
bool is_stream_segment(const fs::path& file) {
  return file.extension() == ".mp4" && segment_encoder::SegmentEncoder::starts_with_unmarked_priming(file);
}

}  // namespace

namespace {

// The files of one checkpoint (its MP4 and its WAV copy, or one file of another name), in the
// order they are tried.
struct Checkpoint {
  std::vector<fs::path> files;
  // The file whose audio is joined, and what it decodes to; none when no file of it reads.
  std::optional<fs::path> chosen;
  std::uint64_t samples = 0;
};

std::optional<std::uint64_t> number_of(const fs::path& file) {
  const std::string name = file.filename().string();
  if (auto n = checkpoint_number(name, ".mp4")) return n;
  return checkpoint_number(name, ".wav");
}

// `files` in the recovery's order, grouped by checkpoint; with `read`, each tried for the file it
// joins.
std::vector<Checkpoint> group_checkpoints(const std::vector<fs::path>& files, bool read = true) {
  std::vector<Checkpoint> checkpoints;
  std::optional<std::uint64_t> last;
  for (const auto& file : files) {
    const auto number = number_of(file);
    if (checkpoints.empty() || !number || number != last) checkpoints.emplace_back();
    checkpoints.back().files.push_back(file);
    last = number;
  }
  if (!read) return checkpoints;
  for (auto& checkpoint : checkpoints) {
    for (const auto& file : checkpoint.files) {
      const auto decoded = audio_check::decoded_samples(file);
      if (decoded && *decoded > 0) {
        checkpoint.chosen = file;
        checkpoint.samples = *decoded;
        break;
      }
      brisel_core::log::warn(kTarget, "Checkpoint file {} cannot be read", file.filename().string());
    }
  }
  return checkpoints;
}

// The audio a checkpoint that cannot be read stood for: one segment of the recording.
std::uint64_t missing_length() { return segment_encoder::whole_frames(30ull * 48000); }

// Joins what `pieces` hold (files, or silence for what could not be read) into `output`.
std::expected<void, std::string> join_pieces(const std::vector<encode_ffmpeg::ContinuationPiece>& pieces, const fs::path& output,
                                             const encode_ffmpeg::FfmpegRun& ffmpeg) {
  std::size_t stream = 0;
  while (stream < pieces.size() && !pieces[stream].file.empty() && is_stream_segment(pieces[stream].file)) ++stream;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < stream; ++i) files.push_back(pieces[i].file);
  if (stream == pieces.size()) {
    // One stream: its first segment holds the encoder's priming as plain audio.
    return encode_ffmpeg::merge_audio_files(files, output, ffmpeg, segment_encoder::kEncoderDelay, 48000);
  }
  const bool one_by_one = stream == 0 && std::all_of(pieces.begin(), pieces.end(), [](const auto& p) { return p.file.extension() == ".mp4"; });
  if (one_by_one) {
    for (const auto& p : pieces) files.push_back(p.file);
    return encode_ffmpeg::merge_audio_files(files, output, ffmpeg);
  }
  std::vector<float> preroll;
  if (stream > 0) {
    auto tail = last_samples(files.back(), encode_ffmpeg::kPrerollSamples);
    if (!tail) return std::unexpected("Could not read the end of " + files.back().filename().string() + ": " + tail.error());
    preroll = std::move(*tail);
  }
  const std::span<const encode_ffmpeg::ContinuationPiece> rest(pieces.begin() + static_cast<std::ptrdiff_t>(stream), pieces.end());
  brisel_core::log::info(kTarget, "Encoding the {} checkpoint(s) after the recording's stream as its continuation", rest.size());
  // Beside the output, under a name the recovery never takes for a checkpoint.
  const fs::path continuation = output.parent_path() / ".checkpoints" / ".continuation.m4a";
  if (auto encoded = encode_ffmpeg::encode_continuation(rest, preroll, continuation, ffmpeg); !encoded) return encoded;
  files.push_back(continuation);
  auto merged = encode_ffmpeg::merge_audio_files(files, output, ffmpeg, segment_encoder::kEncoderDelay, 48000);
  std::error_code ec;
  fs::remove(continuation, ec);
  return merged;
}

}  // namespace

std::expected<JoinReport, std::string> join_checkpoints(const std::vector<fs::path>& checkpoints, const fs::path& output,
                                                        const encode_ffmpeg::FfmpegRun& ffmpeg) {
  if (checkpoints.empty()) return std::unexpected(std::string("No input files to merge"));
  const auto grouped = group_checkpoints(checkpoints);
  JoinReport report;
  std::vector<encode_ffmpeg::ContinuationPiece> pieces;
  std::uint64_t silence = 0;
  std::uint64_t expected = 0;
  report.checkpoints = static_cast<std::uint32_t>(grouped.size());
  for (const auto& checkpoint : grouped) {
    if (!checkpoint.chosen) ++report.unreadable;
    auto& into = checkpoint.chosen ? report.merged : report.left_out;
    into.insert(into.end(), checkpoint.files.begin(), checkpoint.files.end());
    if (!checkpoint.chosen) {
      silence += missing_length();
      continue;
    }
    // Silence only before audio that follows: later audio stays at its time, and nothing is
    // made up at the end.
    if (silence > 0) {
      pieces.push_back({fs::path(), silence});
      expected += silence;
      ++report.gaps;
      silence = 0;
    }
    pieces.push_back({*checkpoint.chosen, 0});
    expected += checkpoint.samples;
  }
  if (pieces.empty()) return std::unexpected(fmt::format("None of the {} checkpoint files can be read", checkpoints.size()));
  if (!report.left_out.empty()) {
    brisel_core::log::warn(kTarget, "Joining the meeting's audio without {} checkpoint file(s) that cannot be read ({} silent gap(s) in their place); they are kept",
                           report.left_out.size(), report.gaps);
  }
  if (auto joined = join_pieces(pieces, output, ffmpeg); !joined) return std::unexpected(joined.error());
  // The joined file counts only once it decodes to what went into it (give or take each piece's
  // priming and padding): until then nothing of the checkpoints may go.
  const auto decoded = audio_check::decoded_samples(output);
  const std::uint64_t slack = 2048 * (pieces.size() + 1);
  if (!decoded || *decoded + slack < expected) {
    std::error_code ec;
    fs::remove(output, ec);
    return std::unexpected(fmt::format("The joined audio does not decode whole ({} of {} samples)", decoded.value_or(0), expected));
  }
  report.samples = *decoded;
  return report;
}

std::vector<fs::path> order_checkpoint_files(std::vector<fs::path> files) {
  std::erase_if(files, [&](const fs::path& p) { return p.extension() != ".mp4" && !checkpoint_number(p.filename().string(), ".wav"); });
  auto key = [](const fs::path& p) {
    const std::string name = p.filename().string();
    const auto number = number_of(p);
    // A checkpoint's MP4 before its WAV copy.
    return std::tuple(number ? 0 : 1, number.value_or(0), p.extension() == ".mp4" ? 0 : 1, name);
  };
  std::stable_sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) { return key(a) < key(b); });
  return files;
}

namespace {

// A recording that never stopped left "metadata.json" saying "recording", with no end and no
// length, for ever. Once its audio is recovered the file says when it ended (when its last
// checkpoint was written) and how long the recovered audio is. Files that say anything else are
// left alone.
void record_recovered_end(const fs::path& meeting_folder, const std::vector<fs::path>& checkpoints, const fs::path& audio) {
  std::optional<fs::file_time_type> last_written;
  for (const auto& file : checkpoints) {
    std::error_code ec;
    const auto written = fs::last_write_time(file, ec);
    if (!ec && (!last_written || written > *last_written)) last_written = written;
  }
  const auto duration = brisel_core::partial::probe_audio_duration(audio);
  auto updated = brisel_core::recording::metadata_file::update(meeting_folder, [&](nlohmann::ordered_json& current) -> std::expected<void, std::string> {
    const auto status = current.find("status");
    if (status == current.end() || *status != "recording") return std::unexpected(std::string("not a recording left running"));
    if (last_written) {
      const auto at = std::chrono::file_clock::to_sys(*last_written);
      current["completed_at"] = brisel_core::database::to_db_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
    }
    current["duration_seconds"] = duration ? nlohmann::ordered_json(*duration) : nlohmann::ordered_json(nullptr);
    current["status"] = "completed";
    return {};
  });
  if (updated) {
    brisel_core::log::info(kTarget, "Recorded the recovered recording's end in metadata.json ({:.2f}s)", duration.value_or(0.0));
  } else {
    brisel_core::log::debug(kTarget, "metadata.json left as it is: {}", updated.error());
  }
}

}  // namespace

namespace {

constexpr auto kManifest = ".merged.json";

std::optional<std::int64_t> modified_at(const fs::path& file) {
  std::error_code ec;
  const auto at = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return static_cast<std::int64_t>(at.time_since_epoch().count());
}

std::optional<std::uintmax_t> size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  return size;
}

nlohmann::json listed(const std::vector<fs::path>& files) {
  auto list = nlohmann::json::array();
  for (const auto& file : files) {
    if (auto size = size_of(file)) list.push_back({{"name", file.filename().string()}, {"size", *size}});
  }
  return list;
}

// The checkpoint files of a folder the recovery would take.
std::vector<fs::path> checkpoint_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_file(it->path())) files.push_back(it->path());
  }
  return order_checkpoint_files(std::move(files));
}

// The pieces a manifest that still holds lists under `key` (by name, with the size they had), or
// none when the manifest is missing, unreadable, or not about the audio file that is there now.
std::optional<std::set<std::pair<std::string, std::uintmax_t>>> manifest_entries(const fs::path& meeting_folder, const char* key) {
  std::ifstream in(meeting_folder / ".checkpoints" / kManifest, std::ios::binary);
  if (!in) return std::nullopt;
  const auto manifest = nlohmann::json::parse(in, nullptr, false);
  if (!manifest.is_object()) return std::nullopt;
  const fs::path audio = meeting_folder / "audio.mp4";
  const auto size = size_of(audio);
  const auto modified = modified_at(audio);
  if (!size || !modified || manifest.value("audio_size", std::uintmax_t{0}) != *size || manifest.value("audio_modified", std::int64_t{0}) != *modified) {
    return std::nullopt;
  }
  std::set<std::pair<std::string, std::uintmax_t>> entries;
  const auto list = manifest.find(key);
  if (list == manifest.end() || !list->is_array()) return entries;
  for (const auto& entry : *list) {
    if (entry.is_object() && entry.value("name", std::string()) != "") entries.emplace(entry.value("name", std::string()), entry.value("size", std::uintmax_t{0}));
  }
  return entries;
}

bool listed_in(const std::set<std::pair<std::string, std::uintmax_t>>& entries, const fs::path& file) {
  const auto size = size_of(file);
  return size && entries.contains({file.filename().string(), *size});
}

}  // namespace

void record_merge(const fs::path& meeting_folder, const JoinReport& report) {
  const fs::path audio = meeting_folder / "audio.mp4";
  const auto size = size_of(audio);
  const auto modified = modified_at(audio);
  if (!size || !modified) return;
  const nlohmann::json manifest = {{"audio_size", *size}, {"audio_modified", *modified}, {"merged", listed(report.merged)}, {"left_out", listed(report.left_out)}};
  const fs::path file = meeting_folder / ".checkpoints" / kManifest;
  if (auto written = brisel_core::recording::atomic_file::write_via(file, encode_ffmpeg::partial_path_for(file), manifest.dump()); !written) {
    brisel_core::log::warn(kTarget, "Could not note which checkpoints the meeting's audio holds ({}): they stay", written.error());
  }
}

std::expected<std::uint32_t, std::string> remove_merged_checkpoints(const fs::path& meeting_folder) {
  const fs::path dir = meeting_folder / ".checkpoints";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0u;
  auto merged = manifest_entries(meeting_folder, "merged");
  // The checkpoints are the only copy of the audio until the joined file and the manifest that
  // lists them are on the disk with their names.
  using brisel_core::recording::atomic_file::flush_in_place;
  if (merged && (!flush_in_place(meeting_folder / "audio.mp4") || !flush_in_place(dir / kManifest))) {
    brisel_core::log::warn(kTarget, "The joined audio is not known to be on the disk: its checkpoints stay");
    merged.reset();
  }
  std::uint32_t kept = 0;
  for (const auto& file : checkpoint_files(dir)) {
    if (merged && listed_in(*merged, file)) {
      std::error_code removed;
      if (fs::remove(file, removed); !removed) continue;
      return std::unexpected(removed.message());
    }
    ++kept;
  }
  if (kept > 0) return kept;
  // Nothing of the recording's audio is left here but in the checked file: the partial and
  // temporary files go with the folder.
  fs::remove_all(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return 0u;
}

bool audio_needs_finishing(const fs::path& meeting_folder) {
  const fs::path dir = meeting_folder / ".checkpoints";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  // A folder that has its audio file is finished, whatever is left beside it: joining what is left
  // would replace that file with less.
  if (fs::exists(meeting_folder / "audio.mp4", ec)) return false;
  return !checkpoint_files(dir).empty();
}

std::expected<bool, std::string> has_recoverable_audio(const fs::path& meeting_folder) {
  const fs::path dir = meeting_folder / ".checkpoints";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return false;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("Failed to read checkpoints directory: " + ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".mp4" || checkpoint_number(it->path().filename().string(), ".wav")) return true;
  }
  return false;
}

std::expected<AudioRecoveryStatus, std::string> recover_audio_from_checkpoints(const fs::path& meeting_folder,
                                                                              const encode_ffmpeg::FfmpegRun& ffmpeg) {
  brisel_core::log::info(kTarget, "Starting audio recovery from the meeting folder's checkpoints");
  const fs::path dir = meeting_folder / ".checkpoints";
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    brisel_core::log::info(kTarget, "No checkpoints directory found in the meeting folder");
    return AudioRecoveryStatus{"none", 0, 0.0, std::nullopt, "No audio checkpoints found"};
  }
  auto list = [&]() -> std::expected<std::vector<fs::path>, std::string> {
    std::vector<fs::path> entries;
    std::error_code list_ec;
    fs::directory_iterator it(dir, list_ec);
    if (list_ec) return std::unexpected("Failed to read checkpoints directory: " + list_ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(list_ec)) {
      if (list_ec) break;
      entries.push_back(it->path());
    }
    return entries;
  };
  auto entries = list();
  if (!entries) return std::unexpected(entries.error());

  std::vector<fs::path> files;
  for (const auto& entry : *entries) {
    if (is_file(entry)) files.push_back(entry);
  }
  files = order_checkpoint_files(std::move(files));
  if (files.empty()) {
    brisel_core::log::info(kTarget, "No checkpoint files found in the meeting folder");
    return AudioRecoveryStatus{"none", 0, 0.0, std::nullopt, "No audio checkpoint files found"};
  }
  const auto count = static_cast<std::uint32_t>(group_checkpoints(files, false).size());
  const double estimate = 30.0 * count;
  brisel_core::log::info(kTarget, "Found {} checkpoint files, estimated duration: {:.2f}s", count, estimate);

  const fs::path output = meeting_folder / "audio.mp4";
  if (!brisel_core::text::is_valid_utf8(output.native())) return std::unexpected(std::string("Invalid output path"));
  auto merged = join_checkpoints(files, output, ffmpeg);
  if (!merged) {
    brisel_core::log::error(kTarget, "Audio recovery merge failed: {}", merged.error());
    return AudioRecoveryStatus{"failed", count, estimate, std::nullopt, "Failed to merge audio checkpoints: " + merged.error()};
  }
  record_merge(meeting_folder, *merged);
  record_recovered_end(meeting_folder, merged->merged, output);
  brisel_core::log::info(kTarget, "Successfully recovered the meeting's audio");
  if (merged->unreadable > 0) {
    return AudioRecoveryStatus{"success", count, estimate, output.string(),
                               fmt::format("Recovered {} of {} audio chunks; {} could not be read and {} kept, with silence in {} place",
                                           count - merged->unreadable, count, merged->unreadable, merged->unreadable == 1 ? "is" : "are",
                                           merged->unreadable == 1 ? "its" : "their")};
  }
  return AudioRecoveryStatus{"success", count, estimate, output.string(), fmt::format("Successfully recovered {} audio chunks", count)};
}

}  // namespace app_lib::audio::incremental_saver
