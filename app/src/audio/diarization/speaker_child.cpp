/*
 * Runs the speaker program as a child process and sorts the way it ended into a kind and a
 * readable reason. Limits become command-line arguments and process bounds, and model files are
 * passed as open descriptors numbered from 3, which the child opens through /proc/self/fd.
 * Afterwards those descriptor paths are turned back into real file names in the child's output,
 * and the result is tested in a fixed order, from a stop through the bounds and signals to the
 * exit code.
 */
#include "audio/diarization/speaker_child.h"

#include <unistd.h>

#include <fmt/format.h>

#include "audio/diarization/model_file.h"
#include "engines/speaker_program.h"
#include "text/unicode.h"

namespace app_lib::audio::diarization::speaker_child {

namespace {

namespace fs = std::filesystem;
namespace program = brisel_core::engines::speaker_program;

// The first descriptor number a handed file takes in the child.
constexpr int kFirstHanded = 3;

fs::path program_path(const Limits& limits) {
  if (!limits.program.empty()) return limits.program;
  std::error_code ec;
  // The link gives the running executable's real location, so the child is found beside it
  // whatever the working directory. If the link cannot be read, the bare name is used.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("brisel-speaker-trial") : exe.parent_path() / "brisel-speaker-trial";
}

// The last line of what the child wrote to its standard error, leaving out the marks its own
// handlers write (the library says there why it ended): one line, of readable length.
std::string last_words(std::string_view text) {
  // Walks backwards a line at a time. For "bad size\nbrisel-speaker-trial: x\n" it drops the
  // marked line and stops at "bad size"; text made only of marked lines gives an empty string.
  std::string_view line;
  while (!text.empty()) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    const auto at = text.rfind('\n');
    line = at == std::string_view::npos ? text : text.substr(at + 1);
    text = at == std::string_view::npos ? std::string_view() : text.substr(0, at);
    if (!line.starts_with("brisel-speaker-trial: ")) break;
    line = {};
  }
  // Cut first, repaired second: a cut at 300 bytes can split a character, and the repair then
  // replaces the broken piece.
  std::string out = brisel_core::text::replace_invalid_utf8(line.substr(0, 300));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

// Keeps fractions of a second: 1500 ms reads "1.5".
std::string seconds(std::chrono::milliseconds limit) { return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0); }

End ended(End::Kind kind, std::string reason, brisel_core::process::RunResult run) { return End{kind, std::move(reason), std::move(run)}; }

// The child's words with each handed file named by its own path again.
void name_the_files(std::string& text, std::span<const ModelFile* const> files) {
  // Goes from the last file to the first because one handed path can begin another:
  // "/proc/self/fd/30" must be replaced before "/proc/self/fd/3" is searched for. The search
  // resumes after the inserted path, so a replacement is not itself searched.
  for (std::size_t i = files.size(); i-- > 0;) {
    const std::string handed = handed_path(i);
    const std::string path = brisel_core::text::replace_invalid_utf8(files[i]->path().string());
    for (std::size_t at = 0; (at = text.find(handed, at)) != std::string::npos; at += path.size()) text.replace(at, handed.size(), path);
  }
}

}  // namespace

// With the default base, 60 s of audio is 960,000 samples: processor time 120 + 60 = 180 s, wall
// time 1,800 s, and memory 2048 + 29 MiB, as 960,000 x 4 x 8 bytes is 29 whole MiB. The base's own
// processor_time is not used.
Limits work_limits(std::size_t samples, const Limits& base) {
  Limits limits = base;
  const auto audio = std::chrono::milliseconds(static_cast<std::int64_t>(samples / 16));  // 16 samples a millisecond
  limits.processor_time = base.time + audio;
  limits.time = 10 * limits.processor_time;
  limits.memory_mib = base.memory_mib + (static_cast<std::uint64_t>(samples) * sizeof(float) * 8 >> 20);
  return limits;
}

std::string handed_path(std::size_t i) { return "/proc/self/fd/" + std::to_string(kFirstHanded + static_cast<int>(i)); }

End run(const Limits& limits, const std::vector<std::string>& args, std::string_view input, std::span<const ModelFile* const> files,
        const brisel_core::sync::CancelToken* cancel) {
  const fs::path path = program_path(limits);
  std::vector<std::string> argv{path.string(), "--memory-mib", std::to_string(limits.memory_mib), "--parent", std::to_string(::getpid())};
  // The size is in bytes, so 64,000 bytes are announced as 16,000 samples. Without input the
  // option is left out.
  if (!input.empty()) argv.insert(argv.end(), {"--samples", std::to_string(input.size() / sizeof(float))});
  argv.insert(argv.end(), args.begin(), args.end());
  brisel_core::process::RunOptions options{.input = input, .timeout = limits.time, .cancel = cancel, .max_output_bytes = 64 << 20};
  options.processor_time_limit = limits.processor_time;
  // Must number the files as handed_path does, since the caller's arguments already name them that
  // way.
  for (std::size_t i = 0; i < files.size(); ++i) options.descriptors.emplace_back(files[i]->descriptor(), kFirstHanded + static_cast<int>(i));
  auto ran = brisel_core::process::run(path, argv, options);
  if (!ran) return ended(End::Kind::NotRun, "could not be started: " + ran.error(), {});
  // Done before any text is read, so the reasons built below name the real files.
  name_the_files(ran->stdout_text, files);
  name_the_files(ran->stderr_text, files);
  // Stops and bounds are tested before the signal: a child ended for one of them may also show a
  // signal, and would otherwise be put down to another process.
  if (ran->cancelled) return ended(End::Kind::Stopped, "was stopped", std::move(*ran));
  const std::string status = ran->status_text();
  const std::string_view errors = ran->stderr_text;
  if (ran->processor_time_exceeded) {
    return ended(End::Kind::Ended, "used up its " + seconds(limits.processor_time) + " s of processor time and was stopped", std::move(*ran));
  }
  if (ran->timed_out) return ended(End::Kind::Ended, "ran past its " + seconds(limits.time) + " s and was stopped", std::move(*ran));
  // Copied out of the output now, because the returns below move the run result away.
  const std::string why = last_words(errors);
  const std::string said = why.empty() ? "" : " (" + why + ")";
  if (ran->signal != 0) {
    // The mark on standard error tells the child's own fault from a signal sent from outside.
    // SIGKILL cannot be caught, so it leaves no mark and does not count against the models.
    if (errors.find(program::kOwnSignalMark) != std::string_view::npos) return ended(End::Kind::EndedItself, "ended by " + status + said, std::move(*ran));
    return ended(End::Kind::Ended, "was ended by another process (" + status + "); the computer may be short of memory", std::move(*ran));
  }
  // The exit code alone is not enough, as the library could exit with the same number; the mark
  // must be there too.
  if (ran->exit_code == program::kOutOfMemoryExit && errors.find(program::kOutOfMemoryMark) != std::string_view::npos) {
    return ended(End::Kind::Ended, "needed more than its " + std::to_string(limits.memory_mib) + " MiB of memory and was stopped", std::move(*ran));
  }
  // Exit code 2 counts as refused arguments only when nothing was printed; with output it falls
  // through to EndedItself.
  if (ran->exit_code == 2 && ran->stdout_text.empty()) return ended(End::Kind::NotRun, "refused its arguments" + said, std::move(*ran));
  if (ran->exit_code != 0) return ended(End::Kind::EndedItself, "ended with " + status + said, std::move(*ran));
  return ended(End::Kind::Answered, {}, std::move(*ran));
}

}  // namespace app_lib::audio::diarization::speaker_child
