#include "audio/diarization/speaker_trial.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <initializer_list>
#include <string_view>

#include "audio/diarization/model_file.h"
#include "audio/diarization/models.h"
#include "engines/sherpa_onnx_api.h"
#include "log/log.h"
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

// The verdicts of the models that passed, by path within the models folder.
class Verdicts {
 public:
  explicit Verdicts(fs::path folder) : folder_(std::move(folder)) {
    // A file that cannot be read or parsed (or something else at its name) holds no verdict.
    const auto text = read_kept_record(folder_ / kTrialVerdictsFile);
    if (!text) return;
    const json kept = json::parse(*text, nullptr, false);
    if (!kept.is_object() || kept.value("trial", std::string()) != trial_version() || !kept.contains("models") || !kept["models"].is_object()) return;
    models_ = kept["models"];
  }

  // The width kept for this file (0 for a segmentation model) when its verdict holds for it now.
  std::optional<std::size_t> passed(const ModelFile& file) const {
    const auto it = models_.find(key(file.path()));
    if (it == models_.end() || !it->is_object()) return std::nullopt;
    const json& v = *it;
    if (v.value("size", std::uint64_t{0}) != file.size() || v.value("modified_ns", std::int64_t{0}) != file.modified_ns() ||
        v.value("sha256", std::string()) != file.sha256()) {
      return std::nullopt;
    }
    return v.value("width", std::size_t{0});
  }

  void pass(const ModelFile& file, std::size_t width) {
    models_[key(file.path())] = json{{"size", file.size()}, {"modified_ns", file.modified_ns()}, {"sha256", file.sha256()}, {"width", width}};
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

// One run of the trial program on `files` (the model tried first); its answer after "passed" ("" or
// the width), or why it refused.
std::expected<std::string, TrialRefusal> run_trial_child(const TrialLimits& limits, std::vector<std::string> args,
                                                   std::initializer_list<const ModelFile*> files) {
  const fs::path& model = (*files.begin())->path();
  const auto ran = speaker_child::run(limits, args, {}, std::span<const ModelFile* const>(files.begin(), files.size()));
  switch (ran.kind) {
    case speaker_child::End::Kind::NotRun:
      return std::unexpected(TrialRefusal{std::nullopt, "The speaker model trial " + ran.reason});
    case speaker_child::End::Kind::Ended:
    case speaker_child::End::Kind::Stopped:
      // A loaded or starved computer's doing, or a stop, not the model's: it is tried again next time.
      return std::unexpected(TrialRefusal{std::nullopt, "The speaker model trial of " + model.string() + " " + ran.reason +
                                                            "; the model is kept and tried again next time"});
    case speaker_child::End::Kind::EndedItself:
      return std::unexpected(TrialRefusal{model, "it ended the trial (" + ran.reason + ")"});
    case speaker_child::End::Kind::Answered:
      break;
  }
  std::string_view out = ran.run.stdout_text;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.remove_suffix(1);
  const std::string said = brisel_core::text::replace_invalid_utf8(out.substr(0, 2000));
  if (said.starts_with("refused ")) return std::unexpected(TrialRefusal{model, said.substr(8)});
  if (said.starts_with("failed ")) return std::unexpected(TrialRefusal{std::nullopt, "The speaker model trial could not run: " + said.substr(7)});
  if (said == "passed") return std::string();
  if (said.starts_with("passed ")) return said.substr(7);
  return std::unexpected(TrialRefusal{model, "the trial gave no verdict"});
}

}  // namespace

SpeakerTrial speaker_model_trial(TrialLimits limits) {
  return [limits](const fs::path& folder, const ModelFile& segmentation, const ModelFile& embedding) -> std::expected<std::size_t, TrialRefusal> {
    Verdicts verdicts(folder);
    std::size_t width = 0;
    if (auto kept = verdicts.passed(embedding); kept && *kept > 0) {
      width = *kept;
    } else {
      brisel_core::log::info(kTarget, "Trying the speaker embedding model {} before it is used", embedding.path().string());
      auto answer = run_trial_child(limits, {"embedding", speaker_child::handed_path(0)}, {&embedding});
      if (!answer) return std::unexpected(answer.error());
      width = static_cast<std::size_t>(std::strtoull(answer->c_str(), nullptr, 10));
      if (width == 0) return std::unexpected(TrialRefusal{embedding.path(), "the trial gave no width"});
      verdicts.pass(embedding, width);
    }

    if (!verdicts.passed(segmentation)) {
      brisel_core::log::info(kTarget, "Trying the speaker segmentation model {} before it is used", segmentation.path().string());
      auto answer = run_trial_child(limits, {"segmentation", speaker_child::handed_path(0), speaker_child::handed_path(1)}, {&segmentation, &embedding});
      if (!answer) return std::unexpected(answer.error());
      verdicts.pass(segmentation, 0);
    }
    return width;
  };
}

}  // namespace app_lib::audio::diarization
