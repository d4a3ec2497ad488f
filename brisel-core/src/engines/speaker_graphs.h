// The speaker models' graphs run through ONNX Runtime alone, without sherpa-onnx: what shape each
// really gives for an input, where the library would believe the shape the metadata states and
// read or write by it. The trial (speaker_model_trial.h) and the separation's work in a child
// (speaker_work.h) ask them; only a child does, since a graph is a file from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>

namespace brisel_core::engines::speaker_graphs {

// The embedding model's graph (the NeMo layout the metadata check accepted).
class EmbeddingGraph {
 public:
  static std::expected<std::unique_ptr<EmbeddingGraph>, std::string> open(const std::filesystem::path& model);
  ~EmbeddingGraph();
  EmbeddingGraph(const EmbeddingGraph&) = delete;
  EmbeddingGraph& operator=(const EmbeddingGraph&) = delete;

  // The values per embedding the graph gives for `frames` frames of features (of made-up values:
  // a graph can tell a length, which decides an output's size, without the speech itself); an
  // error when its embedding output is not [1, width]. Each length is run once.
  std::expected<std::size_t, std::string> width(std::int64_t frames);
  // The frames the library's features make of `samples` samples at the model's rate: one per
  // stride that a whole frame fits in, none for less than a frame.
  std::int64_t frames_of(std::size_t samples) const;
  // The values per embedding its metadata states ("output_dim").
  std::size_t stated_width() const;

 private:
  struct State;
  explicit EmbeddingGraph(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::map<std::int64_t, std::size_t> widths_;
};

// The segmentation model's graph (the pyannote layout the metadata check accepted).
class SegmentationGraph {
 public:
  static std::expected<std::unique_ptr<SegmentationGraph>, std::string> open(const std::filesystem::path& model);
  ~SegmentationGraph();
  SegmentationGraph(const SegmentationGraph&) = delete;
  SegmentationGraph& operator=(const SegmentationGraph&) = delete;

  // The samples of one window, and of the step from one window to the next as the library cuts a
  // recording.
  std::size_t window() const;
  std::size_t window_shift() const;
  // Runs one window (`window()` samples) and checks the scores against the metadata: the shape
  // [1, frames, classes] that the window, the receptive field and its shift give, every score a
  // number. The reason when they differ.
  std::expected<void, std::string> check_window(std::span<const float> samples);
  // Every window of a whole recording, cut as the library cuts it (the last one, and a recording
  // shorter than one, padded with silence), through check_window; the first reason.
  std::expected<void, std::string> check_recording(std::span<const float> samples);

 private:
  struct State;
  explicit SegmentationGraph(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace brisel_core::engines::speaker_graphs
