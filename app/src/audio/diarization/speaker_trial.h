// The trial of the speaker models, from the program's side. A model new or changed on disk is
// tried in a child (speaker_child.h) with a wall-time and a memory limit before a separation uses
// it: its graphs run, and sherpa-onnx computes with it on generated audio
// (brisel-core/src/engines/speaker_model_trial.h). A child that answers a refusal, or ends itself
// (its own signal, an exit that is not its answer), refuses the model; a child another process
// ended, or that ran past its time or memory, refuses nothing: the models are tried again next
// time.
//
// What must stay true: the trial tries the file it is handed, open (model_file.h), and a
// separation's child then loads that same open file. The verdicts of the models that passed are
// kept beside them, in ".speaker-trials.json", each with the file's size, modification time and
// SHA-256 digest and the trial's own version: a file replaced on disk, or kept from a build whose
// trial was another (or none), is tried again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "audio/diarization/speaker_child.h"

namespace app_lib::audio::diarization {

class ModelFile;

// Which model a trial refused, and why in plain words. No model when the trial itself could not
// be run (its program is missing) or was ended from outside or by a bound: that refuses neither
// file.
struct TrialRefusal {
  std::optional<std::filesystem::path> model;
  std::string reason;
};

// Proves the two models of `folder`: the embedding model first, then the segmentation model's
// separation with it. Answers the width the embedding model's graph gives, which is what every
// embedding the program reads holds. Blocks for as long as the children run.
using SpeakerTrial = std::function<std::expected<std::size_t, TrialRefusal>(const std::filesystem::path& folder, const ModelFile& segmentation,
                                                                            const ModelFile& embedding)>;

// The trial child's bounds: 120 s of wall time and 2048 MiB by default.
using TrialLimits = speaker_child::Limits;

// The trial through the program's child, keeping verdicts as above.
SpeakerTrial speaker_model_trial(TrialLimits limits = {});

// The name of the file that keeps the verdicts, in the models folder.
inline constexpr const char* kTrialVerdictsFile = ".speaker-trials.json";

}  // namespace app_lib::audio::diarization
