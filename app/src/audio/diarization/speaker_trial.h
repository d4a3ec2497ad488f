// The trial of the speaker models, from the program's side. A model new or changed on disk is
// tried in a child (brisel-speaker-trial, beside the program) with a wall-time and a memory limit
// before anything here loads it: its graphs run, and sherpa-onnx computes with it on generated
// audio (brisel-core/src/engines/speaker_model_trial.h). A child that ends by a signal, a non-zero
// status or a limit, or that answers a refusal, refuses the model.
//
// What must stay true: only models that passed are handed to sherpa-onnx in this process. The
// verdicts of the models that passed are kept beside them, in ".speaker-trials.json", each with
// the file's size, modification time and SHA-256 digest and the trial's own version: a file
// replaced on disk, or kept from a build whose trial was another (or none), is tried again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace app_lib::audio::diarization {

// Which model a trial refused, and why in plain words. No model when the trial itself could not
// be run (its program is missing): that refuses neither file.
struct TrialRefusal {
  std::optional<std::filesystem::path> model;
  std::string reason;
};

// Proves the two models of `folder`: the embedding model first, then the segmentation model's
// separation with it. Answers the width the embedding model's graph gives, which is what every
// embedding the program reads holds. Blocks for as long as the children run.
using SpeakerTrial = std::function<std::expected<std::size_t, TrialRefusal>(
    const std::filesystem::path& folder, const std::filesystem::path& segmentation, const std::filesystem::path& embedding)>;

struct TrialLimits {
  std::filesystem::path program{};  // empty: brisel-speaker-trial beside the running program
  std::chrono::milliseconds time{120'000};
  std::uint64_t memory_mib = 2048;  // the child's address space: some ten times what the published models need
};

// The trial through the program's child, keeping verdicts as above.
SpeakerTrial speaker_model_trial(TrialLimits limits = {});

// The name of the file that keeps the verdicts, in the models folder.
inline constexpr const char* kTrialVerdictsFile = ".speaker-trials.json";

}  // namespace app_lib::audio::diarization
