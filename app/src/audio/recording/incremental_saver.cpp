#include "audio/recording/incremental_saver.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>

#include "audio/codec/audio_check.h"
#include "audio/recording/checkpoint_join.h"
#include "audio/recording/held_audio.h"
#include "audio/recording/recording_places.h"
#include "audio/recording/segment_encoder.h"
#include "audio/diarization/transient_sink.h"
#include "log/log.h"
#include "recording/atomic_file.h"

namespace app_lib::audio::incremental_saver {

namespace {

namespace fs = std::filesystem;
static_assert(std::endian::native == std::endian::little, "checkpoint samples are handed to FFmpeg as little-endian floats");

// How often audio that only memory holds is offered to the disk again while the recording runs.
constexpr auto kHeldRetry = std::chrono::seconds(1);

}  // namespace

IncrementalAudioSaver::IncrementalAudioSaver(std::shared_ptr<recording_places::RecordingPlaces> places, std::uint32_t sample_rate, Options options)
    : places_(std::move(places)),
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
  auto places = recording_places::RecordingPlaces::open(meeting_folder);
  if (!places) return std::unexpected(places.error());
  return IncrementalAudioSaver(std::move(*places), sample_rate, std::move(options));
}

std::expected<IncrementalAudioSaver, std::string> IncrementalAudioSaver::create(std::shared_ptr<recording_places::RecordingPlaces> places,
                                                                               std::uint32_t sample_rate, Options options) {
  const fs::path dir = places->via() / ".checkpoints";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return std::unexpected("Checkpoints directory does not exist: " + (places->folder() / ".checkpoints").string());
  return IncrementalAudioSaver(std::move(places), sample_rate, std::move(options));
}

fs::path IncrementalAudioSaver::meeting_folder() const { return places_->via(); }
fs::path IncrementalAudioSaver::checkpoints_dir() const { return places_->via() / ".checkpoints"; }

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
    const fs::path file = checkpoint_path(checkpoints_dir(), checkpoint_count_, ".wav");
    auto sink = transient_sink::TransientAudioSink::create(file, sample_rate_);
    if (!sink) {
      brisel_core::log::warn(kTarget, "Could not keep the open checkpoint on disk as it grows ({}): it waits in memory until it is encoded",
                             sink.error());
      journal_whole_ = false;
      write_failed();
      return;
    }
    journal_ = std::make_unique<transient_sink::TransientAudioSink>(std::move(*sink));
    journal_whole_ = true;
  }
  if (!journal_ || !journal_whole_) return;
  if (auto written = journal_->write(block); !written) {
    brisel_core::log::warn(kTarget, "Could not append to the open checkpoint's file ({}): it waits in memory until it is encoded", written.error());
    journal_whole_ = false;
    write_failed();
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
    auto started = segment_encoder::SegmentEncoder::start(checkpoints_dir(), sample_rate_, segment_samples_, 0, options_.ffmpeg);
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
    fs::remove(checkpoint_path(checkpoints_dir(), n, ".wav"), ec);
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
  // FFmpeg may have failed on the folder itself.
  write_failed();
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

void IncrementalAudioSaver::look_after_folder(bool at_once) {
  if (moving_) return;
  std::optional<recording_places::FolderChange> change;
  if (std::exchange(write_trouble_, false)) change = places_->write_failed(at_once);
  if (!change) change = at_once ? places_->check_now() : places_->check();
  if (change && change->relocated()) move_to(*change);
}

void IncrementalAudioSaver::move_to(const recording_places::FolderChange& change) {
  moving_ = true;
  if (streaming_) {
    // The new folder's checkpoints are encoded one by one: the one encoder's segments of the old
    // folder are joined with them at the end as the stream's continuation would be.
    if (encoder_) {
      settle_segments(encoder_->take_finished());
      encoder_.reset();
    }
    open_samples_ = 0;
    streaming_ = false;
  }
  // The open checkpoint's audio, which memory holds whole, goes into the new folder at once and
  // grows on there.
  journal_.reset();
  journal_whole_ = false;
  for (std::size_t i = 0; i < pending_chunks_.size(); ++i) journal(pending_chunks_[i], i == 0);
  if (auto written = write_held_segments(checkpoint_count_); !written) {
    brisel_core::log::warn(kTarget, "Held audio stays in memory until the new folder takes it: {}", written.error());
  }
  loss_.folder_cause = std::string(recording_places::cause_name(change.cause));
  moving_ = false;
}

void IncrementalAudioSaver::retry_held_segments() {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  for (const auto& segment : unfinished_) {
    if (segment.held.empty()) continue;
    // A WAV file of floats and its header, and its partial name on the way.
    bytes += segment.samples * sizeof(float) + 4096;
    files += 2;
  }
  if (files == 0) return;
  // Tried at once when the disk has room for them again: until then the only copy is in memory
  // (a kill loses it), and a partial file the full disk cut short stands in its place on disk.
  // Otherwise once in a while, so that a folder that keeps refusing is not tried on every chunk.
  struct statvfs disk {};
  const bool room = ::statvfs(checkpoints_dir().c_str(), &disk) == 0 && std::uint64_t(disk.f_bavail) * disk.f_frsize >= bytes &&
                    (disk.f_files == 0 || std::uint64_t(disk.f_favail) >= files);
  const bool room_came = room && !held_room_;
  held_room_ = room;
  const auto now = std::chrono::steady_clock::now();
  if (!room_came && held_tried_ && now - *held_tried_ < kHeldRetry) return;
  held_tried_ = now;
  (void)write_held_segments(checkpoint_count_);
}

std::expected<void, std::string> IncrementalAudioSaver::add_chunk(recording_state::AudioChunk chunk) {
  look_after_folder();
  retry_held_segments();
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
  write_failed();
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
  const fs::path file = checkpoint_path(checkpoints_dir(), checkpoint_count_);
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
  fs::remove(checkpoint_path(checkpoints_dir(), checkpoint_count_, ".wav"), ec);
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
                           checkpoint_path(checkpoints_dir(), checkpoint_count_ - 1, ".wav").filename().string());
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
  auto written = write_checkpoint_wav(checkpoints_dir(), number, blocks, sample_rate_);
  if (!written) write_failed();
  return written;
}

std::expected<void, std::string> write_checkpoint_wav(const fs::path& checkpoints_dir, std::uint32_t number, const std::vector<std::vector<float>>& blocks,
                                                      std::uint32_t sample_rate) {
  const fs::path file = checkpoint_path(checkpoints_dir, number, ".wav");
  const fs::path partial = encode_ffmpeg::partial_path_for(file);
  auto fail = [&](const std::string& why) -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove(partial, ec);
    brisel_core::log::warn(kTarget, "Could not write checkpoint {}'s audio to disk: {}", number, why);
    return std::unexpected(why);
  };
  auto sink = transient_sink::TransientAudioSink::create(partial, sample_rate);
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
  // A folder lost since the last write: its last pieces go to the new one.
  look_after_folder(true);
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
  // The join reads every segment from disk: what only memory holds goes there first. A folder that
  // can no longer be written gives way to a new one, which is tried once more.
  auto write_what_memory_holds = [&]() -> std::expected<void, std::string> {
    if (auto written = write_held_segments(checkpoint_count_); !written) return written;
    if (pending_chunks_.empty()) return {};
    brisel_core::log::info(kTarget, "Saving final checkpoint with remaining {} chunks", pending_chunks_.size());
    // As its WAV file: the join encodes it, with whatever else came after the stream, as the
    // stream's continuation.
    if (close_journal()) {
      ++checkpoint_count_;
      pending_chunks_.clear();
      return {};
    }
    return write_pending_wav();
  };
  auto written = write_what_memory_holds();
  if (!written) {
    look_after_folder(true);
    written = write_what_memory_holds();
  }
  if (!written) {
    // No room for it (a full disk, no files left): it is kept, never dropped, and the meeting's
    // audio is finished once it is on disk.
    hand_to_keeper();
    return std::unexpected(fmt::format("The meeting's folder has no room for the last {:.1f}s of its audio: {}", loss_.seconds_held, written.error()));
  }
  auto merged = merge_checkpoints();
  if (!merged) return merged;
  brisel_core::log::info(kTarget, "Cleaning up {} checkpoint files", checkpoint_count_);
  if (auto removed = remove_merged_checkpoints(meeting_folder()); !removed) {
    brisel_core::log::warn(kTarget, "Failed to clean up checkpoints directory: {}", removed.error());
  } else if (*removed > 0) {
    brisel_core::log::warn(kTarget, "Kept {} checkpoint file(s) that the joined audio does not hold", *removed);
  }
  const fs::path audio = places_->folder() / "audio.mp4";
  brisel_core::log::info(kTarget, "Finalized recording: {}", audio.string());
  return audio;
}

void IncrementalAudioSaver::hand_to_keeper() {
  std::vector<held_audio::HeldPiece> pieces;
  for (auto& segment : unfinished_) {
    if (!segment.held.empty()) pieces.push_back({segment.number, std::exchange(segment.held, {})});
  }
  if (!pending_chunks_.empty()) {
    journal_.reset();
    pieces.push_back({checkpoint_count_++, std::exchange(pending_chunks_, {})});
  }
  if (pieces.empty()) return;
  if (!options_.keeper) options_.keeper = std::make_shared<held_audio::Keeper>();
  const auto kept = options_.keeper->keep(places_, std::move(pieces), sample_rate_);
  loss_.seconds_held = kept.in_folder + kept.in_held_folder + kept.in_memory;
  loss_.seconds_in_memory = kept.in_memory;
}

std::expected<fs::path, std::string> IncrementalAudioSaver::merge_checkpoints() {
  if (checkpoint_count_ == 0) return std::unexpected(std::string("No audio checkpoints to merge - recording may have failed"));
  const fs::path output = meeting_folder() / "audio.mp4";
  brisel_core::log::info(kTarget, "Merging {} checkpoints into final audio file...", checkpoint_count_);
  // The folder written into now, then the folders the recording left, which may still hold its
  // earlier pieces.
  std::vector<fs::path> dirs = {checkpoints_dir()};
  for (const auto& earlier : places_->earlier()) dirs.push_back(earlier / ".checkpoints");
  // Then every name the folder has had, as it leads now: a folder moved away (to another disk) with
  // a link left at its name was lost to its handle, but its pieces lie there still.
  for (const auto& name : places_->names()) {
    const fs::path dir = name / ".checkpoints";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    if (std::none_of(dirs.begin(), dirs.end(), [&](const fs::path& known) {
          std::error_code same;
          return fs::equivalent(known, dir, same);
        })) {
      dirs.push_back(dir);
    }
  }
  std::vector<fs::path> files;
  files.reserve(checkpoint_count_);
  std::uint32_t missing = 0;
  for (std::uint32_t n = 0; n < checkpoint_count_; ++n) {
    bool found = false;
    for (const auto& dir : dirs) {
      // Both when both are there: the WAV copy stands in should the MP4 not read.
      for (const fs::path& file : {checkpoint_path(dir, n), checkpoint_path(dir, n, ".wav")}) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        files.push_back(file);
        found = true;
      }
    }
    if (!found) {
      // Gone with a folder that was removed (or by hand): silence keeps the rest at its time.
      ++missing;
      files.push_back(checkpoint_path(checkpoints_dir(), n));
    }
  }
  if (missing > 0) brisel_core::log::warn(kTarget, "{} checkpoint(s) of the recording are no longer anywhere: silence in their place", missing);
  auto joined = join_checkpoints(files, output, stop_run(), segment_samples_);
  if (!joined) return std::unexpected(joined.error());
  loss_.seconds_lost = static_cast<double>(joined->unreadable) * static_cast<double>(segment_samples_) / sample_rate_;
  record_merge(meeting_folder(), *joined);
  // What the join holds of the folders the recording left goes from them.
  for (std::size_t i = 1; i < dirs.size(); ++i) {
    for (const auto& file : joined->merged) {
      std::error_code ec;
      if (file.parent_path() == dirs[i]) fs::remove(file, ec);
    }
  }
  brisel_core::log::info(kTarget, "Successfully merged {} checkpoints into the meeting's audio", checkpoint_count_);
  return output;
}

}  // namespace app_lib::audio::incremental_saver
