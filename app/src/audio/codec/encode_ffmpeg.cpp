#include "audio/codec/encode_ffmpeg.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "audio/codec/ffmpeg.h"
#include "log/log.h"
#include "partial/duration.h"
#include "process/child_process.h"
#include "recording/atomic_file.h"
#include "sync/cancel_token.h"
#include "text/quoted.h"
#include "text/unicode.h"

namespace app_lib::audio::encode_ffmpeg {

namespace {

constexpr auto kTarget = "app_lib::audio::encode_ffmpeg";
namespace fs = std::filesystem;
using brisel_core::text::debug_quoted;

constexpr auto kNotFoundForSaving = "FFmpeg not found. Please install FFmpeg to save recordings.";
constexpr auto kNotFoundForMerging = "FFmpeg not found. Please install FFmpeg to finalize recordings.";
constexpr std::uint32_t kFrameSamples = 1024;

std::string command_text(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) {
    if (!text.empty()) text.push_back(' ');
    text += debug_quoted(a);
  }
  return text;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Moves a finished result into place, on the disk, without ever replacing a file that is already
// there: a checkpoint, once written, is the only copy of its audio.
std::expected<void, std::string> move_into_place_new(const fs::path& from, const fs::path& to) {
  using brisel_core::recording::atomic_file::Replace;
  auto placed = brisel_core::recording::atomic_file::put_in_place(from, to, Replace::Never);
  if (placed) return {};
  if (placed.error() == std::errc::file_exists) return std::unexpected("Encoded audio file already exists: " + to.string());
  return std::unexpected(placed.error().message());
}

// Runs FFmpeg to write `partial`, then moves it onto `output`. The partial file is removed
// whatever happens, except when it became the output.
std::expected<void, std::string> encode_to(const fs::path& program, std::vector<std::string> args, std::string_view input,
                                           const fs::path& output, const FfmpegRun& run) {
  const fs::path partial = partial_path_for(output);
  remove_quietly(partial);  // left by an attempt that was killed
  args.insert(args.begin(), program.string());
  brisel_core::log::debug(kTarget, "FFmpeg command: {}", command_text(args));
  brisel_core::process::RunOptions options;
  options.input = input;
  options.timeout = run.encode_timeout;
  options.cancel = run.cancel;
  auto result = brisel_core::process::run(program, args, options);
  if (!result) return std::unexpected("Failed to spawn FFmpeg process: " + result.error());
  brisel_core::log::debug(kTarget, "FFmpeg process spawned");
  brisel_core::log::debug(kTarget, "FFmpeg process exited with status: {}", result->status_text());
  brisel_core::log::debug(kTarget, "FFmpeg stdout: {}", brisel_core::text::replace_invalid_utf8(result->stdout_text));
  brisel_core::log::debug(kTarget, "FFmpeg stderr: {}", brisel_core::text::replace_invalid_utf8(result->stderr_text));
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    remove_quietly(partial);
    return std::unexpected(std::move(why));
  };
  if (result->timed_out) return fail(fmt::format("FFmpeg did not finish within {} s and was stopped", run.encode_timeout.count() / 1000.0));
  if (result->cancelled) return fail("FFmpeg was stopped: the encoding was cancelled");
  if (!result->success()) {
    const std::string status = result->status_text();
    brisel_core::log::error(kTarget, "FFmpeg process failed with status: {}", status);
    brisel_core::log::error(kTarget, "FFmpeg stderr: {}", brisel_core::text::replace_invalid_utf8(result->stderr_text));
    return fail("FFmpeg process failed with status: " + status);
  }
  if (!result->input_error.empty()) return fail(result->input_error);
  if (auto moved = move_into_place_new(partial, output); !moved) return fail(moved.error());
  return {};
}

std::vector<std::string> aac_output_args(const fs::path& partial) {
  return {"-c:a", "aac", "-b:a", "192k", "-profile:a", "aac_low", "-movflags", "+faststart", "-f", "mp4", partial.string()};
}

// A run of FFmpeg, also stopped once it has made no progress for `stall`: `watched` (its output)
// has not grown, and FFmpeg has neither run nor waited to run. A loaded machine may leave it
// without a processor for a while, or a start-up long in loading its libraries before it writes
// anything; an FFmpeg that waits on something that never comes stands still. Running while the
// output stays as it is counts for kBusyStalls stalls only: an FFmpeg spinning on the spot is
// stopped too.
struct WatchedRun {
  std::expected<brisel_core::process::RunResult, std::string> result;
  bool stalled = false;
};

WatchedRun run_watched(const fs::path& program, const std::vector<std::string>& args, brisel_core::process::RunOptions options,
                       const fs::path& watched, std::chrono::milliseconds stall) {
  brisel_core::sync::CancelToken stop;
  const brisel_core::sync::CancelToken* cancel = options.cancel;
  const std::uint64_t chained = cancel ? cancel->on_cancel([&stop] { stop.cancel(); }) : 0;
  std::atomic<bool> ended{false};
  std::atomic<bool> stalled{false};
  std::atomic<pid_t> child{0};
  options.started = [&child](pid_t pid) { child.store(pid); };
  std::thread watchdog([&] {
    std::uintmax_t size = 0;
    std::optional<std::chrono::nanoseconds> busy;
    auto grew = std::chrono::steady_clock::now();
    auto ran_at = grew;
    while (!stop.wait_for(std::chrono::milliseconds(100)) && !ended.load()) {
      std::error_code ec;
      const std::uintmax_t now_size = fs::file_size(watched, ec);
      const auto now_busy = brisel_core::process::busy_time(child.load());
      const bool ran = now_busy && busy && *now_busy > *busy;
      if (now_busy) busy = now_busy;
      const auto now = std::chrono::steady_clock::now();
      if (!ec && now_size != size) {
        size = now_size;
        grew = now;
        ran_at = now;
      } else if (ran) {
        ran_at = now;
      }
      if (now - ran_at >= stall || now - grew >= kBusyStalls * stall) {
        stalled.store(true);
        stop.cancel();
      }
    }
  });
  options.cancel = &stop;
  WatchedRun run{brisel_core::process::run(program, args, options), false};
  ended.store(true);
  stop.cancel();  // wakes the watchdog; the run has ended
  watchdog.join();
  if (cancel) cancel->remove_on_cancel(chained);
  run.stalled = stalled.load() && !(cancel && cancel->is_cancelled());
  if (run.result && run.result->cancelled && !run.stalled && !(cancel && cancel->is_cancelled())) run.result->cancelled = false;
  return run;
}

std::string seconds_text(std::chrono::milliseconds limit) { return fmt::format("{}", limit.count() / 1000.0); }

// The samples a file's container says its audio holds at 48 kHz; none when it says nothing.
std::optional<std::uint64_t> stated_samples(const fs::path& file) {
  const auto seconds = brisel_core::partial::probe_audio_duration(file);
  if (!seconds || !(*seconds > 0)) return std::nullopt;
  return static_cast<std::uint64_t>(std::llround(*seconds * 48000.0));
}

}  // namespace

FfmpegRun::FfmpegRun() : locate([] { return ffmpeg::find_ffmpeg_path(); }) {}

FfmpegRun FfmpegRun::with_program(fs::path program) {
  FfmpegRun run;
  run.locate = [program = std::move(program)] { return std::optional<fs::path>(program); };
  return run;
}

fs::path partial_path_for(const fs::path& output) { return output.parent_path() / ("." + output.filename().string() + ".partial"); }

std::expected<void, std::string> encode_single_audio(std::span<const std::byte> data, std::uint32_t sample_rate,
                                                     std::uint16_t channels, const fs::path& output, const FfmpegRun& run) {
  brisel_core::log::debug(kTarget, "Starting FFmpeg process for {} bytes of audio data", data.size());
  if (data.empty()) return std::unexpected(std::string("No audio data provided for encoding"));
  const auto program = run.locate ? run.locate() : std::nullopt;
  if (!program) return std::unexpected(std::string(kNotFoundForSaving));
  brisel_core::log::debug(kTarget, "Using FFmpeg at: {}", debug_quoted(*program));
  std::error_code ec;
  if (fs::exists(output, ec)) return std::unexpected("Encoded audio file already exists: " + output.string());
  std::vector<std::string> args = {"-f", "f32le", "-ar", std::to_string(sample_rate), "-ac", std::to_string(channels), "-i", "pipe:0"};
  for (auto& a : aac_output_args(partial_path_for(output))) args.push_back(std::move(a));
  return encode_to(*program, std::move(args), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), output, run);
}

std::expected<void, std::string> encode_continuation(std::span<const fs::path> pieces, std::span<const float> preroll, const fs::path& output,
                                                     const FfmpegRun& run) {
  std::vector<ContinuationPiece> files;
  for (const auto& piece : pieces) files.push_back({piece, 0});
  return encode_continuation(std::span<const ContinuationPiece>(files), preroll, output, run);
}

std::expected<void, std::string> encode_continuation(std::span<const ContinuationPiece> pieces, std::span<const float> preroll,
                                                     const fs::path& output, const FfmpegRun& run) {
  if (pieces.empty()) return std::unexpected(std::string("No audio to encode"));
  const auto program = run.locate ? run.locate() : std::nullopt;
  if (!program) return std::unexpected(std::string(kNotFoundForSaving));
  std::vector<std::string> args = {program->string(), "-hide_banner", "-nostats", "-loglevel", "error"};
  std::string graph;
  std::string joined;
  std::size_t inputs = 0;
  const auto as_mono = [&](std::string_view filters) {
    const std::string label = fmt::format("a{}", inputs);
    graph += fmt::format("[{}:a]{}aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=mono[{}];", inputs, filters, label);
    joined += "[" + label + "]";
    ++inputs;
  };
  if (!preroll.empty()) {
    args.insert(args.end(), {"-f", "f32le", "-ar", "48000", "-ac", "1", "-i", "pipe:0"});
    as_mono("");
  } else {
    args.push_back("-nostdin");
  }
  for (const auto& piece : pieces) {
    if (piece.file.empty()) {
      args.insert(args.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono"});
      as_mono(fmt::format("atrim=end_sample={},", piece.silence_samples));
      continue;
    }
    args.insert(args.end(), {"-i", piece.file.string()});
    // A file encoded on its own marks its priming, which decoding skips, but not its end padding.
    const auto samples = piece.file.extension() == ".mp4" ? stated_samples(piece.file) : std::nullopt;
    as_mono(samples ? fmt::format("atrim=end_sample={},", *samples) : std::string());
  }
  graph += fmt::format("{}concat=n={}:v=0:a=1[out]", joined, inputs);
  const fs::path partial = partial_path_for(output);
  remove_quietly(partial);
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[out]", "-c:a", "aac", "-b:a", "192k", "-profile:a", "aac_low"});
  if (!preroll.empty()) {
    // The encoder's priming and the packets of the preroll: what is left starts where the stream
    // ended, on its frame grid.
    args.insert(args.end(), {"-bsf:a", fmt::format("noise=drop=lt(n\\,{})", (kPrimingSamples + preroll.size()) / kFrameSamples)});
  }
  args.insert(args.end(), {"-use_editlist", "0", "-movflags", "+faststart", "-f", "mp4", "-y", partial.string()});
  brisel_core::log::debug(kTarget, "FFmpeg command: {}", command_text(args));
  brisel_core::process::RunOptions options;
  options.input = std::string_view(reinterpret_cast<const char*>(preroll.data()), preroll.size_bytes());
  options.cancel = run.cancel;
  auto watched = run_watched(*program, args, options, partial, run.stall_timeout);
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    remove_quietly(partial);
    brisel_core::log::error(kTarget, "FFmpeg could not encode the recording's rest: {}", why);
    return std::unexpected(std::move(why));
  };
  if (!watched.result) return fail("Failed to spawn FFmpeg process: " + watched.result.error());
  const auto& result = *watched.result;
  if (watched.stalled) return fail(fmt::format("FFmpeg made no progress for {} s and was stopped", seconds_text(run.stall_timeout)));
  if (result.cancelled) return fail("FFmpeg was stopped: the encoding was cancelled");
  if (!result.success()) {
    brisel_core::log::error(kTarget, "FFmpeg stderr: {}", brisel_core::text::replace_invalid_utf8(result.stderr_text));
    return fail("FFmpeg process failed with status: " + result.status_text());
  }
  if (auto placed = brisel_core::recording::atomic_file::put_in_place(partial, output); !placed) return fail(placed.error().message());
  return {};
}

std::string concat_list_line(const fs::path& canonical_input) {
  std::string line = "file '";
  for (const char c : canonical_input.native()) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line.push_back(c);
    }
  }
  line += "'\n";
  return line;
}

std::expected<void, std::string> merge_audio_files(std::span<const fs::path> inputs, const fs::path& output, const FfmpegRun& run,
                                                   std::uint32_t skip_leading_samples, std::uint32_t sample_rate) {
  if (inputs.empty()) return std::unexpected(std::string("No input files to merge"));
  for (const auto& input : inputs) {
    std::error_code ec;
    if (!fs::exists(input, ec)) return std::unexpected("Input file missing: " + input.string());
  }

  std::string stem = output.stem().string();
  if (stem.empty() || !brisel_core::text::is_valid_utf8(stem)) stem = "merge";
  const fs::path list_file = output.parent_path() / ("." + stem + "_concat_list.txt");

  std::string list;
  for (const auto& input : inputs) {
    std::error_code ec;
    // A piece reached through a folder's handle ("/proc/<pid>/fd/<n>/...") is named through it:
    // the name the handle resolves to may lie where nothing reaches any more (an unmounted disk).
    const fs::path canonical = input.native().starts_with("/proc/") ? input.lexically_normal() : fs::canonical(input, ec);
    if (ec) return std::unexpected(ec.message());
    // A line break would end the entry early and let the rest of the name read as a directive.
    if (canonical.native().find_first_of("\n\r") != std::string::npos) {
      return std::unexpected("Input file name cannot be listed for merging: " + debug_quoted(canonical));
    }
    list += concat_list_line(canonical);
  }
  {
    std::ofstream out(list_file, std::ios::binary | std::ios::trunc);
    if (!out || !(out << list) || !out.flush()) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  }

  const auto program = run.locate ? run.locate() : std::nullopt;
  if (!program) {
    remove_quietly(list_file);
    return std::unexpected(std::string(kNotFoundForMerging));
  }
  brisel_core::log::debug(kTarget, "Using FFmpeg at: {}", debug_quoted(*program));

  // The join goes to a partial file that replaces the output only once it is whole: a merge that
  // is killed half-way must not leave a broken audio file where readers look for the recording.
  const fs::path partial = partial_path_for(output);
  remove_quietly(partial);
  std::vector<std::string> args = {program->string(), "-nostdin", "-f", "concat", "-safe", "0", "-i", list_file.string(), "-c", "copy"};
  if (skip_leading_samples > 0 && sample_rate > 0) {
    // Moved before zero, the priming gets an edit list that skips it; the MP4's time scale is the
    // sample rate, so the offset lands on the exact sample.
    args.insert(args.end(), {"-output_ts_offset", fmt::format("-{:.9f}", double(skip_leading_samples) / sample_rate)});
  }
  args.insert(args.end(), {"-f", "mp4", "-y", partial.string()});
  brisel_core::log::debug(kTarget, "FFmpeg command: {}", command_text(args));
  brisel_core::process::RunOptions options;
  options.timeout = run.merge_timeout;
  options.cancel = run.cancel;
  auto watched = run_watched(*program, args, options, partial, run.stall_timeout);
  remove_quietly(list_file);
  if (!watched.result) return std::unexpected(watched.result.error());
  const auto& result = watched.result;
  if (watched.stalled || result->timed_out || result->cancelled || !result->success()) {
    remove_quietly(partial);
    std::string why = brisel_core::text::replace_invalid_utf8(result->stderr_text);
    if (result->timed_out) why = fmt::format("FFmpeg did not finish within {} s and was stopped", seconds_text(run.merge_timeout));
    if (result->cancelled) why = "FFmpeg was stopped: the merge was cancelled";
    if (watched.stalled) why = fmt::format("FFmpeg made no progress for {} s and was stopped", seconds_text(run.stall_timeout));
    brisel_core::log::error(kTarget, "FFmpeg merge failed: {}", why);
    return std::unexpected("FFmpeg concat failed: " + why);
  }
  std::error_code ec;
  if (!fs::exists(partial, ec)) return std::unexpected("Merged audio file was not created: " + output.string());
  // On the disk with its name before it counts: the checkpoints it joins are deleted once this
  // answers.
  if (auto placed = brisel_core::recording::atomic_file::put_in_place(partial, output); !placed) {
    remove_quietly(partial);
    return std::unexpected(placed.error().message());
  }
  brisel_core::log::debug(kTarget, "Successfully merged {} files -> {}", inputs.size(), output.string());
  return {};
}

}  // namespace app_lib::audio::encode_ffmpeg
