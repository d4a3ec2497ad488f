/*
 * Runs FFmpeg as a child process to encode audio to AAC in MP4 and to join encoded files without
 * re-encoding. Both encode functions build their arguments and pass them to encode_to, which runs
 * the program and moves the result into place; merge_audio_files has its own run, driven by a
 * temporary list file. Results are first written to a hidden partial file beside the output and
 * renamed when FFmpeg has succeeded, so readers don't see a half-written file. Encoding refuses an
 * output that already exists, while merging replaces it. FfmpegRun carries the program lookup,
 * timeouts and cancellation.
 */
#include "audio/encode_ffmpeg.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "audio/ffmpeg.h"
#include "log/log.h"
#include "process/child_process.h"
#include "text/quoted.h"
#include "text/unicode.h"

namespace app_lib::audio::encode_ffmpeg {

namespace {

constexpr auto kTarget = "app_lib::audio::encode_ffmpeg";
namespace fs = std::filesystem;
using brisel_core::text::debug_quoted;

constexpr auto kNotFoundForSaving = "FFmpeg not found. Please install FFmpeg to save recordings.";
constexpr auto kNotFoundForMerging = "FFmpeg not found. Please install FFmpeg to finalize recordings.";

// For the log alone: the process gets the argument vector itself, so this quoting has no effect on
// what runs.
std::string command_text(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) {
    if (!text.empty()) text.push_back(' ');
    text += debug_quoted(a);
  }
  return text;
}

// Errors are dropped on purpose, since this is cleanup and the path often does not exist.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Moves a finished result into place without ever replacing a file that is already there: a
// checkpoint, once written, is the only copy of its audio.
std::expected<void, std::string> move_into_place_new(const fs::path& from, const fs::path& to) {
  // The kernel checks for the target and renames in one step, so no file can appear in between and
  // be overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return std::unexpected("Encoded audio file already exists: " + to.string());
  // EINVAL means the file system does not support the flag and ENOSYS that the kernel lacks the
  // call; both fall through to the check below. Other errors, such as a full disk or missing
  // permission, are final.
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(std::string(std::strerror(errno)));
  // A file system without the no-replace rename: only this process writes the folder's
  // checkpoints, so a check before the rename holds.
  std::error_code ec;
  if (fs::exists(to, ec)) return std::unexpected("Encoded audio file already exists: " + to.string());
  // A plain rename would silently replace an existing target, which is why the check above has to
  // come first.
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Runs FFmpeg to write `partial`, then moves it onto `output`. The partial file is removed
// whatever happens, except when it became the output.
std::expected<void, std::string> encode_to(const fs::path& program, std::vector<std::string> args, std::string_view input,
                                           const fs::path& output, const FfmpegRun& run) {
  // Must be the same path the caller put into args through aac_output_args, or the move at the end
  // would look for a file FFmpeg did not write.
  const fs::path partial = partial_path_for(output);
  // The encode arguments carry no "-y", so FFmpeg would not simply overwrite a leftover.
  remove_quietly(partial);  // left by an attempt that was killed
  // By convention the first argument is the program's own name; without it FFmpeg would take the
  // first real option for that and ignore it.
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
  // Timeout and cancellation are checked before the exit status, because a stopped process also
  // counts as unsuccessful and would get the vaguer message. The timeout's count is in
  // milliseconds: 1500 is shown as 1.5 s.
  if (result->timed_out) return fail(fmt::format("FFmpeg did not finish within {} s and was stopped", run.encode_timeout.count() / 1000.0));
  if (result->cancelled) return fail("FFmpeg was stopped: the encoding was cancelled");
  if (!result->success()) {
    const std::string status = result->status_text();
    brisel_core::log::error(kTarget, "FFmpeg process failed with status: {}", status);
    brisel_core::log::error(kTarget, "FFmpeg stderr: {}", brisel_core::text::replace_invalid_utf8(result->stderr_text));
    return fail("FFmpeg process failed with status: " + status);
  }
  // FFmpeg takes the end of the pipe for the end of the audio, so input that was cut short can
  // still end with a successful status. Such a result would be missing its tail and is thrown
  // away.
  if (!result->input_error.empty()) return fail(result->input_error);
  if (auto moved = move_into_place_new(partial, output); !moved) return fail(moved.error());
  return {};
}

// The format is named explicitly because FFmpeg normally picks it from the file extension, and
// ".partial" tells it nothing. "+faststart" puts the index at the front of the file, so playback
// can begin before the whole file is read.
std::vector<std::string> aac_output_args(const fs::path& partial) {
  return {"-c:a", "aac", "-b:a", "192k", "-profile:a", "aac_low", "-movflags", "+faststart", "-f", "mp4", partial.string()};
}

}  // namespace

FfmpegRun::FfmpegRun() : locate([] { return ffmpeg::find_ffmpeg_path(); }) {}

// Replaces the search with a fixed path; the path is not checked here, so a wrong one shows up
// when the process is started.
FfmpegRun FfmpegRun::with_program(fs::path program) {
  FfmpegRun run;
  run.locate = [program = std::move(program)] { return std::optional<fs::path>(program); };
  return run;
}

// For example, /m/audio.mp4 gives /m/.audio.mp4.partial. Staying in the same folder keeps the
// final rename within one file system. The name depends on the output alone, so two runs for the
// same output must not overlap.
fs::path partial_path_for(const fs::path& output) { return output.parent_path() / ("." + output.filename().string() + ".partial"); }

std::expected<void, std::string> encode_single_audio(std::span<const std::byte> data, std::uint32_t sample_rate,
                                                     std::uint16_t channels, const fs::path& output, const FfmpegRun& run) {
  brisel_core::log::debug(kTarget, "Starting FFmpeg process for {} bytes of audio data", data.size());
  if (data.empty()) return std::unexpected(std::string("No audio data provided for encoding"));
  // An empty locate function is treated like a search that found nothing, instead of throwing when
  // called.
  const auto program = run.locate ? run.locate() : std::nullopt;
  if (!program) return std::unexpected(std::string(kNotFoundForSaving));
  brisel_core::log::debug(kTarget, "Using FFmpeg at: {}", debug_quoted(*program));
  std::error_code ec;
  // Saves a pointless encode; the check that really protects an existing file is made at the move.
  if (fs::exists(output, ec)) return std::unexpected("Encoded audio file already exists: " + output.string());
  // Raw samples have no header, so format, rate and channel count stand before "-i", where FFmpeg
  // reads them as a description of the input. The bytes must be little-endian 32-bit floats,
  // interleaved when there are several channels.
  std::vector<std::string> args = {"-f", "f32le", "-ar", std::to_string(sample_rate), "-ac", std::to_string(channels), "-i", "pipe:0"};
  for (auto& a : aac_output_args(partial_path_for(output))) args.push_back(std::move(a));
  return encode_to(*program, std::move(args), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), output, run);
}

// The rate and channel count come after "-i" here, so they apply to the output: FFmpeg reads the
// input's own format from the file, then resamples and mixes down to mono.
std::expected<void, std::string> encode_audio_file(const fs::path& input, std::uint32_t sample_rate, const fs::path& output,
                                                   const FfmpegRun& run) {
  const auto program = run.locate ? run.locate() : std::nullopt;
  if (!program) return std::unexpected(std::string(kNotFoundForSaving));
  std::error_code ec;
  if (fs::exists(output, ec)) return std::unexpected("Encoded audio file already exists: " + output.string());
  // "-nostdin": the input is a file, and nothing must be read from the pipe.
  std::vector<std::string> args = {"-nostdin", "-i", input.string(), "-ar", std::to_string(sample_rate), "-ac", "1"};
  for (auto& a : aac_output_args(partial_path_for(output))) args.push_back(std::move(a));
  return encode_to(*program, std::move(args), {}, output, run);
}

// Nothing can be escaped inside single quotes in a concat list, so a quote in the name closes the
// string, adds an escaped quote and opens it again: /m/it's.mp4 becomes file '/m/it'\''s.mp4'.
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

// Joins the inputs in the order given. The streams are copied as they are, so the files need
// matching codec settings.
std::expected<void, std::string> merge_audio_files(std::span<const fs::path> inputs, const fs::path& output, const FfmpegRun& run,
                                                   std::uint32_t skip_leading_samples, std::uint32_t sample_rate) {
  if (inputs.empty()) return std::unexpected(std::string("No input files to merge"));
  for (const auto& input : inputs) {
    std::error_code ec;
    if (!fs::exists(input, ec)) return std::unexpected("Input file missing: " + input.string());
  }

  // Names the list after the output, so /m/audio.mp4 uses /m/.audio_concat_list.txt; a stem that
  // is empty or not valid UTF-8 falls back to "merge".
  std::string stem = output.stem().string();
  if (stem.empty() || !brisel_core::text::is_valid_utf8(stem)) stem = "merge";
  const fs::path list_file = output.parent_path() / ("." + stem + "_concat_list.txt");

  std::string list;
  for (const auto& input : inputs) {
    std::error_code ec;
    // FFmpeg resolves relative entries against the list file's folder, not the working directory,
    // so absolute paths are written.
    const fs::path canonical = fs::canonical(input, ec);
    if (ec) return std::unexpected(ec.message());
    // A line break would end the entry early and let the rest of the name read as a directive.
    if (canonical.native().find_first_of("\n\r") != std::string::npos) {
      return std::unexpected("Input file name cannot be listed for merging: " + debug_quoted(canonical));
    }
    list += concat_list_line(canonical);
  }
  {
    std::ofstream out(list_file, std::ios::binary | std::ios::trunc);
    // The flush brings out a full disk now; otherwise FFmpeg could read a shortened list and leave
    // out files. The enclosing block closes the stream before FFmpeg starts.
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
  // "-safe 0" is needed because the concat reader rejects absolute paths by default.
  std::vector<std::string> args = {program->string(), "-nostdin", "-f", "concat", "-safe", "0", "-i", list_file.string(), "-c", "copy"};
  // Skipping 1024 samples at 48000 Hz gives an offset of -0.021333333 s. A zero rate turns the
  // skip off and avoids dividing by zero.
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
  auto result = brisel_core::process::run(*program, args, options);
  // The list has served its purpose whatever the outcome, so it goes before the result is
  // examined.
  remove_quietly(list_file);
  if (!result) return std::unexpected(result.error());
  if (result->timed_out || result->cancelled || !result->success()) {
    remove_quietly(partial);
    std::string why = brisel_core::text::replace_invalid_utf8(result->stderr_text);
    if (result->timed_out) why = fmt::format("FFmpeg did not finish within {} s and was stopped", run.merge_timeout.count() / 1000.0);
    // Overrides the timeout text if both flags are set.
    if (result->cancelled) why = "FFmpeg was stopped: the merge was cancelled";
    brisel_core::log::error(kTarget, "FFmpeg merge failed: {}", why);
    return std::unexpected("FFmpeg concat failed: " + why);
  }
  std::error_code ec;
  if (!fs::exists(partial, ec)) return std::unexpected("Merged audio file was not created: " + output.string());
  // Replaces an earlier output in one step, so a reader finds either the old file or the complete
  // new one.
  fs::rename(partial, output, ec);
  if (ec) {
    remove_quietly(partial);
    return std::unexpected(ec.message());
  }
  brisel_core::log::debug(kTarget, "Successfully merged {} files -> {}", inputs.size(), output.string());
  return {};
}

}  // namespace app_lib::audio::encode_ffmpeg
