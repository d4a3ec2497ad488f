// One FFmpeg for a whole recording: the 48 kHz mono mix goes into a single AAC encoder whose output
// is cut into numbered segment files ("audio_chunk_NNN.mp4" in the checkpoints folder), each a
// finished MP4 once FFmpeg moves on to the next. Joined by stream copy in number order the segments
// are one continuous stream: the encoder's start-up delay and end padding come once for the
// meeting, not at every join as with one encoder per checkpoint.
//
// A segment holds exactly `segment_samples` of the encoder's output (a whole number of AAC frames),
// so segment N starts at output sample N × segment_samples, which is input sample
// N × segment_samples − kEncoderDelay (the encoder's output begins with that much silence).
//
// FFmpeg writes each segment under a hidden partial name and reports it on its standard output once
// it is closed; only then, and only when it decodes to the length it must have, is it renamed into
// place, so a recovery never takes a half-written segment for a checkpoint. FFmpeg reports a
// segment it failed to end (a full disk: a few KiB without an index) like any other; such a
// segment is removed and never counts as finished, so that its WAV copy stays.
//
// The recording's writer never waits on FFmpeg: `feed` queues the samples for an input thread that
// writes them into FFmpeg's pipe, and a report thread puts each finished segment in place as soon
// as FFmpeg names it. A starved FFmpeg falls behind in the queue, never the writer (whose WAV files
// are what bound the loss of a kill).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/codec/encode_ffmpeg.h"

namespace brisel_core::process {
class StreamedChild;
}

namespace app_lib::audio::segment_encoder {

// The silence FFmpeg's AAC encoder puts in front of the audio (its priming).
inline constexpr std::uint32_t kEncoderDelay = 1024;
inline constexpr std::uint32_t kFrameSamples = 1024;

// `samples` rounded down to whole AAC frames, at least one frame.
std::uint64_t whole_frames(std::uint64_t samples);

class SegmentEncoder {
 public:
  // Starts FFmpeg writing segments of `segment_samples` (whole frames) into `dir`, the first one
  // numbered `first_number`. Fails when FFmpeg is not there or cannot start.
  static std::expected<std::unique_ptr<SegmentEncoder>, std::string> start(const std::filesystem::path& dir, std::uint32_t sample_rate,
                                                                           std::uint64_t segment_samples, std::uint32_t first_number,
                                                                           encode_ffmpeg::FfmpegRun run);
  ~SegmentEncoder();
  SegmentEncoder(const SegmentEncoder&) = delete;
  SegmentEncoder& operator=(const SegmentEncoder&) = delete;

  // Queues samples for FFmpeg and returns at once. Fails when FFmpeg is gone, was cancelled, took
  // no audio within the run's encode time-out (a hanging FFmpeg), or has fallen so far behind that
  // the queue is full; the encoder is then dead and killed.
  std::expected<void, std::string> feed(std::span<const float> samples);

  // The numbers of the segments finished since the last call, each renamed into place.
  std::vector<std::uint32_t> take_finished();

  // Hands FFmpeg what is still queued, ends its input and waits for FFmpeg to write the last
  // segment; then the numbers finished since the last take. The wait lasts as long as FFmpeg makes
  // progress (takes audio, finishes a segment, runs or waits for a processor) at least every
  // `stall`; a slow or starved FFmpeg is waited for, a hanging one is not. FFmpeg failing, or stalling, is the error (it is killed; the
  // segments it finished are in place all the same and are returned by take_finished).
  std::expected<std::vector<std::uint32_t>, std::string> finish(std::chrono::milliseconds stall);

  // Kills FFmpeg and removes the partial segment it was writing.
  void abandon();

  bool alive() const { return child_ != nullptr; }

  // Whether an MP4 file starts with the encoder's priming as plain audio (a segment that opened a
  // continuous stream) rather than marked to be skipped (a file encoded on its own): the join of a
  // continuous stream then has to skip it. False when the file cannot be read.
  static bool starts_with_unmarked_priming(const std::filesystem::path& file);

 private:
  SegmentEncoder(std::filesystem::path dir, encode_ffmpeg::FfmpegRun run);
  // Renames the segment a report line names into place once it decodes whole; its number, or
  // nothing for another line or a segment that is not whole (removed).
  std::optional<std::uint32_t> settle(const std::string& line);
  // The samples segment `number` must decode to: a whole segment, or for the last one what is
  // left of the audio fed (with the encoder's priming in front).
  std::uint64_t expected_samples(std::uint32_t number);
  void remove_partials();
  // The input thread: writes the queued audio into FFmpeg's pipe, and ends the input once asked to
  // and the queue is empty.
  void write_input();
  // The report thread: settles each segment FFmpeg reports, until its output ends.
  void read_reports();
  // Kills FFmpeg and waits for both threads.
  void stop_threads();

  std::filesystem::path dir_;
  encode_ffmpeg::FfmpegRun run_;
  std::unique_ptr<brisel_core::process::StreamedChild> child_;
  std::uint32_t sample_rate_ = 0;
  std::uint64_t max_queued_samples_ = 0;
  std::uint64_t segment_samples_ = 0;
  std::uint32_t first_number_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<float>> queue_;
  std::uint64_t queued_samples_ = 0;
  // Every sample queued for FFmpeg since the start.
  std::uint64_t fed_samples_ = 0;
  bool input_ending_ = false;
  bool stopping_ = false;
  bool output_ended_ = false;
  bool input_done_ = false;
  // When FFmpeg last took a block of audio or finished a segment.
  std::chrono::steady_clock::time_point progressed_ = std::chrono::steady_clock::now();
  // While the report thread works on a segment FFmpeg reported (decoding it, putting it on the
  // disk, which a busy disk may take seconds over), and when it last ended: that time is this
  // process's, never a stall of FFmpeg's, which may well have exited meanwhile.
  bool settling_ = false;
  std::chrono::steady_clock::time_point settled_ = progressed_;
  std::optional<std::string> input_error_;
  std::vector<std::uint32_t> finished_;
  std::thread input_thread_;
  std::thread report_thread_;
};

}  // namespace app_lib::audio::segment_encoder
