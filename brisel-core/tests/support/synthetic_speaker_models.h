// Speaker-separation models for tests that run sherpa-onnx: a pyannote-style segmentation model and
// a NeMo-style embedding model written by make_speaker_models.py with Debian's python3-onnx. No real
// model can be downloaded where the tests run. On tones they behave sensibly: frames of a low tone
// are one local speaker, of a high tone another, silence nobody; and tones of different pitch get
// clearly different embeddings.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brisel_core::test_support {

struct SpeakerModels {
  std::filesystem::path segmentation;  // <dir>/segmentation.onnx
  std::filesystem::path embedding;     // <dir>/embedding.onnx
};

// Writes both models into `dir`, which the caller owns; embeddings have `dimension` values. Each
// "KEY=VALUE" of `metadata_edits` sets that metadata entry in both (an empty value removes it).
std::expected<SpeakerModels, std::string> write_synthetic_speaker_models(const std::filesystem::path &dir,
                                                                         int dimension = 192,
                                                                         const std::vector<std::string> &metadata_edits = {});

// One pair of a batch: its name (its folder below the batch's), the embedding dimension and the
// edits as above, where "+KEY=VALUE" builds the graph to that shape (make_speaker_models.py).
struct SpeakerModelVariant {
  std::string name;
  int dimension = 192;
  std::vector<std::string> edits{};
};

// Writes every variant's pair into `dir`/name in one run of the script (each run costs the
// interpreter's start); the pairs in the order given.
std::expected<std::vector<SpeakerModels>, std::string> write_synthetic_speaker_model_variants(const std::filesystem::path &dir,
                                                                                           const std::vector<SpeakerModelVariant> &variants);

} // namespace brisel_core::test_support
