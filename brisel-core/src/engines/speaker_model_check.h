// What sherpa-onnx needs of the two speaker models before it is handed one: it ends the process on
// a missing metadata key and dies on an embedding model of another kind, so a file that does not
// fit is refused here, with the reason, and the library never sees it. This is the fast first
// gate: it reads the file's declarations only, and compares the metadata with itself and with the
// shapes the graph fixes. What a graph really computes, and what the library does with a value no
// range here foresees, only running them tells: the trial (speaker_model_trial.h) does that in a
// child before the program loads a model.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brisel_core::engines::speaker_model_check {

// The pyannote segmentation layout: one float input of three axes, one float output of three
// axes with num_classes scores, and the metadata its loader reads, each within what the
// separation supports (16 kHz, a window of one to sixty seconds, a receptive field and shift
// inside it, up to eight speakers with one or two of them at once, and the powerset classes that
// gives).
std::expected<void, std::string> check_segmentation_model(const std::filesystem::path& model);

// The NeMo speaker-embedding layout: a float feature input of three axes and an int64 length, the
// embedding as the second output, and the metadata its loader reads (with no feature
// normalisation but "per_feature", or none).
std::expected<void, std::string> check_embedding_model(const std::filesystem::path& model);

}  // namespace brisel_core::engines::speaker_model_check
