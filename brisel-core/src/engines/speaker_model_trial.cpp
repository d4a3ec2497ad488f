/*
 * Puts one speaker model through steps of rising cost: the metadata check, the ONNX Runtime
 * library's presence, a direct run of the graph, and last a run of sherpa-onnx itself on made-up
 * tones. The first step that fails ends the trial, and its text becomes the reason. The width
 * measured on the embedding graph goes on into the extractor, so the order of the steps matters.
 * Exceptions derived from std::exception in the graph and library steps become reasons too.
 */
#include "engines/speaker_model_trial.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "engines/onnx_model_info.h"
#include "engines/onnx_runtime.h"
#include "engines/sherpa_separation.h"
#include "engines/speaker_graphs.h"
#include "engines/speaker_model_check.h"
#include "engines/voiceprint.h"

namespace brisel_core::engines::speaker_model_trial {

namespace {

namespace fs = std::filesystem;
namespace onnx = onnx_model_info;

constexpr std::uint32_t kRate = 16000;

// Tones of two pitches with pauses between them, as two voices would take turns: something for
// the models to find speech and speakers in.
std::vector<float> trial_audio(std::size_t samples) {
  // The samples start as silence, so a pause needs no writing: the loop just skips it.
  std::vector<float> audio(samples, 0.0f);
  constexpr double kPi = 3.14159265358979323846;
  constexpr std::size_t kTurn = 2 * kRate;  // 1.6 s of a voice, then 0.4 s of quiet
  for (std::size_t i = 0; i < samples; ++i) {
    const std::size_t turn = i / kTurn, within = i % kTurn;
    // A turn is 32000 samples, and 32000 * 8 / 10 = 25600 of them, 1.6 s, carry the tone.
    // Multiplying before dividing keeps the integer arithmetic exact.
    if (within >= kTurn * 8 / 10) continue;
    const double pitch = turn % 2 == 0 ? 200.0 : 2000.0;
    audio[i] = static_cast<float>(0.3 * std::sin(2.0 * kPi * pitch * static_cast<double>(i) / kRate));
  }
  return audio;
}

// Measures the width by running the graph, then holds it against the metadata, so the result is a
// number both agree on.
std::expected<std::size_t, std::string> embedding_graph(const fs::path& model) {
  auto graph = speaker_graphs::EmbeddingGraph::open(model);
  if (!graph) return std::unexpected(graph.error());
  std::size_t width = 0;
  // The library pads features to a multiple of 16 frames; two lengths show a width that does not
  // follow the audio's.
  for (const std::int64_t frames : {16, 160}) {
    auto measured = (*graph)->width(frames);
    if (!measured) return measured;
    // Zero stands for no measurement yet, so the first length has nothing to be compared with.
    if (width != 0 && *measured != width) {
      return std::unexpected("its embedding has " + std::to_string(width) + " values for one length and " + std::to_string(*measured) +
                             " for another");
    }
    width = *measured;
  }
  // Two equal measurements are not enough: a graph that gives 256 values both times is still
  // refused when its metadata states 192.
  if (width != (*graph)->stated_width()) {
    return std::unexpected("its graph gives " + std::to_string(width) + " values per embedding, its metadata \"output_dim\" states " +
                           std::to_string((*graph)->stated_width()));
  }
  return width;
}

std::expected<void, std::string> segmentation_graph(const fs::path& model) {
  auto graph = speaker_graphs::SegmentationGraph::open(model);
  if (!graph) return std::unexpected(graph.error());
  return (*graph)->check_window(trial_audio((*graph)->window()));
}

// Step must return a std::expected whose error is a string, since that is what a caught exception
// is turned into.
template <typename Step>
auto guarded(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<std::size_t, std::string> try_embedding_model(const fs::path& model) {
  if (auto fits = speaker_model_check::check_embedding_model(model); !fits) return std::unexpected(fits.error());
  if (auto runtime = ensure_onnx_runtime_available(); !runtime) return std::unexpected(runtime.error());
  auto width = guarded([&] { return embedding_graph(model); });
  if (!width) return width;
  // The return type is spelled out because the lambda returns both an unexpected and a plain
  // number, from which none could be deduced.
  return guarded([&]() -> std::expected<std::size_t, std::string> {
    auto extractor = voiceprint::extractor::create({.model = model, .width = *width});
    if (!extractor) return std::unexpected(extractor.error());
    // 48000 samples: 1.6 s at 200 Hz, 0.4 s of quiet, then one second at 2000 Hz.
    const auto audio = trial_audio(3 * kRate);
    auto embedding = voiceprint::extractor::compute_embedding(**extractor, kRate, audio);
    if (!embedding) return std::unexpected(std::string("sherpa-onnx gave no embedding for three seconds of speech"));
    return *width;
  });
}

std::expected<void, std::string> try_segmentation_model(const fs::path& model, const fs::path& embedding_model) {
  if (auto fits = speaker_model_check::check_segmentation_model(model); !fits) return std::unexpected(fits.error());
  if (auto runtime = ensure_onnx_runtime_available(); !runtime) return std::unexpected(runtime.error());
  if (auto graph = guarded([&] { return segmentation_graph(model); }); !graph) return graph;
  return guarded([&]() -> std::expected<void, std::string> {
    auto separation = sherpa_separation::Separation::create(model.string(), embedding_model.string());
    if (!separation) return std::unexpected(separation.error());
    // More than one window, so that the separation joins windows as a meeting's does.
    const auto window = static_cast<std::size_t>(*onnx::read(model)->integer("window_size"));
    // One and a half windows, but at least four seconds: a window of 160000 samples gives 240000,
    // while one of 16000 would give only 24000 and so gets 64000.
    if (!(*separation)->process(trial_audio(std::max<std::size_t>(4 * kRate, window + window / 2)))) {
      return std::unexpected(std::string("sherpa-onnx gave no separation of generated speech"));
    }
    return {};
  });
}

}  // namespace brisel_core::engines::speaker_model_trial
