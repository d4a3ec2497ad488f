// What sherpa-onnx needs of the two speaker models before it is handed one: it ends the process on
// a missing metadata key and dies on an embedding model of another kind, so a file that does not
// fit is refused here, with the reason, and the library never sees it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace brisel_core::engines::speaker_model_check {

// The pyannote segmentation layout: one float input of three axes, one float output of three
// axes with num_classes scores, and the metadata its loader reads, each within what the
// separation's arithmetic assumes (16 kHz, a window of one to sixty seconds, a receptive field and
// shift inside it, the powerset classes of its speakers).
std::expected<void, std::string> check_segmentation_model(const std::filesystem::path& model);

// The NeMo speaker-embedding layout: a float feature input of three axes and an int64 length, the
// embedding as the second output, and the metadata its loader reads.
std::expected<void, std::string> check_embedding_model(const std::filesystem::path& model);

}  // namespace brisel_core::engines::speaker_model_check
