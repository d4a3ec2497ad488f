// The trial of a speaker model: what the speaker program (brisel-speaker-trial, speaker_program.h)
// does in a child of its own before the program loads a new or changed model, so that nothing a downloaded file makes
// the native libraries do (end the process, corrupt the heap, read past a buffer) reaches the
// program. The metadata check (speaker_model_check.h) is the first gate; then
//   (i)  the graph runs once through ONNX Runtime on an input of the shape its metadata states, and
//        its output must have the shape the metadata claims: the frames a window, field and shift
//        give and the class count of a segmentation model; the embedding width, twice, at two
//        lengths, of an embedding model;
//   (ii) sherpa-onnx loads the models and computes on a few seconds of generated audio: one
//        embedding, or one whole separation with an embedding model that passed its own trial.
// A model passes when each step answers as it should; the child's end by a signal, an exit or a
// limit is the parent's to read (speaker_trial.h in the application).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace brisel_core::engines::speaker_model_trial {

// The embedding model's trial; the width its graph really gives (equal to its output_dim), or why
// it does not pass.
std::expected<std::size_t, std::string> try_embedding_model(const std::filesystem::path& model);

// The segmentation model's trial, its separation run with `embedding_model` (which passed its
// own, with that width).
std::expected<void, std::string> try_segmentation_model(const std::filesystem::path& model, const std::filesystem::path& embedding_model);

}  // namespace brisel_core::engines::speaker_model_trial
