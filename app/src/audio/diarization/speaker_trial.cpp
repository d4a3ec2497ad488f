#include "audio/diarization/speaker_trial.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <string_view>

#include "audio/diarization/models.h"
#include "crypto/random.h"
#include "engines/sherpa_onnx_api.h"
#include "log/log.h"
#include "process/child_process.h"
#include "recording/atomic_file.h"
#include "text/unicode.h"

namespace app_lib::audio::diarization {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What a kept verdict was reached by: a verdict of another trial, or of another library, proves
// nothing about this one.
constexpr std::string_view kTrialVersion = "1, sherpa-onnx ";

std::string trial_version() { return std::string(kTrialVersion) + std::string(brisel_core::engines::sherpa_onnx::kVersion); }

// A file as the verdict knows it: its size, modification time and digest.
struct Signature {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::string sha256;
};

std::optional<Signature> signature_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!in) return std::nullopt;
  brisel_core::crypto::Sha256 digest;
  std::string buffer(1 << 16, '\0');
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0;) digest.update(std::string_view(buffer.data(), n));
  if (std::ferror(in.get())) return std::nullopt;
  return Signature{static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                   digest.hex_digest()};
}

// The verdicts of the models that passed, by path within the models folder.
class Verdicts {
 public:
  explicit Verdicts(fs::path folder) : folder_(std::move(folder)) {
    std::ifstream in(folder_ / kTrialVerdictsFile, std::ios::binary);
    if (!in) return;
    const json kept = json::parse(in, nullptr, false);
    if (!kept.is_object() || kept.value("trial", std::string()) != trial_version() || !kept.contains("models") || !kept["models"].is_object()) return;
    models_ = kept["models"];
  }

  // The width kept for this file (0 for a segmentation model) when its verdict holds for it now.
  std::optional<std::size_t> passed(const fs::path& file, const Signature& now) const {
    const auto it = models_.find(key(file));
    if (it == models_.end() || !it->is_object()) return std::nullopt;
    const json& v = *it;
    if (v.value("size", std::uint64_t{0}) != now.size || v.value("modified_ns", std::int64_t{0}) != now.modified_ns ||
        v.value("sha256", std::string()) != now.sha256) {
      return std::nullopt;
    }
    return v.value("width", std::size_t{0});
  }

  void pass(const fs::path& file, const Signature& now, std::size_t width) {
    models_[key(file)] = json{{"size", now.size}, {"modified_ns", now.modified_ns}, {"sha256", now.sha256}, {"width", width}};
    const fs::path path = folder_ / kTrialVerdictsFile;
    const json kept{{"trial", trial_version()}, {"models", models_}};
    if (auto written = brisel_core::recording::atomic_file::write_via(path, brisel_core::recording::atomic_file::unique_temporary_for(path), kept.dump());
        !written) {
      // Without the record the model is only tried again next time.
      brisel_core::log::warn(kTarget, "Could not keep the speaker model trial's verdict in {}: {}", path.string(), written.error());
    }
  }

 private:
  std::string key(const fs::path& file) const { return file.lexically_relative(folder_).generic_string(); }

  fs::path folder_;
  json models_ = json::object();
};

fs::path trial_program(const TrialLimits& limits) {
  if (!limits.program.empty()) return limits.program;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("brisel-speaker-trial") : exe.parent_path() / "brisel-speaker-trial";
}

// The last line the child wrote to its standard error (the library says there why it ended).
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (auto at = text.rfind('\n'); at != std::string_view::npos) text.remove_prefix(at + 1);
  std::string line = brisel_core::text::replace_invalid_utf8(text.substr(0, 300));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return line;
}

// One run of the trial program; its answer after "passed" ("" or the width), or why it refused.
std::expected<std::string, TrialRefusal> run_child(const TrialLimits& limits, const fs::path& model, std::vector<std::string> args) {
  const fs::path program = trial_program(limits);
  args.insert(args.begin(), {program.string(), "--memory-mib", std::to_string(limits.memory_mib)});
  auto ran = brisel_core::process::run(program, args, brisel_core::process::RunOptions{.input = {}, .timeout = limits.time, .max_output_bytes = 64 * 1024});
  if (!ran) return std::unexpected(TrialRefusal{std::nullopt, "The speaker model trial could not be started: " + ran.error()});
  const std::string said = last_line(ran->stdout_text);
  if (ran->timed_out) {
    return std::unexpected(TrialRefusal{model, fmt::format("it ran past the trial's {} s", static_cast<double>(limits.time.count()) / 1000.0)});
  }
  if (!ran->success()) {
    const std::string why = last_line(ran->stderr_text);
    return std::unexpected(TrialRefusal{model, "it ended the trial (" + ran->status_text() + (why.empty() ? "" : ": " + why) + ")"});
  }
  if (said.starts_with("refused ")) return std::unexpected(TrialRefusal{model, said.substr(8)});
  if (said == "passed") return std::string();
  if (said.starts_with("passed ")) return said.substr(7);
  return std::unexpected(TrialRefusal{model, "the trial gave no verdict"});
}

}  // namespace

SpeakerTrial speaker_model_trial(TrialLimits limits) {
  return [limits](const fs::path& folder, const fs::path& segmentation, const fs::path& embedding) -> std::expected<std::size_t, TrialRefusal> {
    Verdicts verdicts(folder);
    auto proven = [&](const fs::path& model) -> std::expected<Signature, TrialRefusal> {
      auto now = signature_of(model);
      if (!now) return std::unexpected(TrialRefusal{model, "it cannot be read"});
      return *now;
    };

    auto embedding_now = proven(embedding);
    if (!embedding_now) return std::unexpected(embedding_now.error());
    std::size_t width = 0;
    if (auto kept = verdicts.passed(embedding, *embedding_now); kept && *kept > 0) {
      width = *kept;
    } else {
      brisel_core::log::info(kTarget, "Trying the speaker embedding model {} before it is used", embedding.string());
      auto answer = run_child(limits, embedding, {"embedding", embedding.string()});
      if (!answer) return std::unexpected(answer.error());
      width = static_cast<std::size_t>(std::strtoull(answer->c_str(), nullptr, 10));
      if (width == 0) return std::unexpected(TrialRefusal{embedding, "the trial gave no width"});
      verdicts.pass(embedding, *embedding_now, width);
    }

    auto segmentation_now = proven(segmentation);
    if (!segmentation_now) return std::unexpected(segmentation_now.error());
    if (!verdicts.passed(segmentation, *segmentation_now)) {
      brisel_core::log::info(kTarget, "Trying the speaker segmentation model {} before it is used", segmentation.string());
      auto answer = run_child(limits, segmentation, {"segmentation", segmentation.string(), embedding.string()});
      if (!answer) return std::unexpected(answer.error());
      verdicts.pass(segmentation, *segmentation_now, 0);
    }
    return width;
  };
}

}  // namespace app_lib::audio::diarization
