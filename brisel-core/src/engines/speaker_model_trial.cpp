#include "engines/speaker_model_trial.h"

#include <sys/resource.h>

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
  std::vector<float> audio(samples, 0.0f);
  constexpr double kPi = 3.14159265358979323846;
  constexpr std::size_t kTurn = 2 * kRate;  // 1.6 s of a voice, then 0.4 s of quiet
  for (std::size_t i = 0; i < samples; ++i) {
    const std::size_t turn = i / kTurn, within = i % kTurn;
    if (within >= kTurn * 8 / 10) continue;
    const double pitch = turn % 2 == 0 ? 200.0 : 2000.0;
    audio[i] = static_cast<float>(0.3 * std::sin(2.0 * kPi * pitch * static_cast<double>(i) / kRate));
  }
  return audio;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

Ort::Session open_session(const fs::path& model) {
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  return Ort::Session(onnx_environment(), model.c_str(), options);
}

// The shape of the float tensor a run answered; an error when it is no float tensor.
std::expected<std::vector<std::int64_t>, std::string> float_shape(const Ort::Value& value, std::string_view name) {
  if (!value.IsTensor()) return std::unexpected("its output " + std::string(name) + " is not a tensor");
  const auto info = value.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::unexpected("its output " + std::string(name) + " is not of floats");
  return info.GetShape();
}

// (i) for an embedding model: the width its graph gives for `frames` frames of features.
std::expected<std::size_t, std::string> graph_width(Ort::Session& session, const onnx::ModelInfo& info, std::int64_t feat_dim, std::int64_t frames) {
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> features(static_cast<std::size_t>(feat_dim * frames));
  for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(std::sin(0.1 * static_cast<double>(i)));
  const std::array<std::int64_t, 3> feature_shape{1, feat_dim, frames};
  std::int64_t length = frames;
  const std::array<std::int64_t, 1> length_shape{1};
  std::array<Ort::Value, 2> inputs{
      Ort::Value::CreateTensor<float>(memory, features.data(), features.size(), feature_shape.data(), feature_shape.size()),
      Ort::Value::CreateTensor<std::int64_t>(memory, &length, 1, length_shape.data(), length_shape.size())};
  const std::array<const char*, 2> input_names{info.inputs[0].name.c_str(), info.inputs[1].name.c_str()};
  const char* output_name = info.outputs[1].name.c_str();
  auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(), &output_name, 1);
  auto shape = float_shape(outputs.at(0), info.outputs[1].name);
  if (!shape) return std::unexpected(shape.error());
  if (shape->size() != 2 || (*shape)[0] != 1 || (*shape)[1] < 1) {
    return std::unexpected("its embedding for one utterance has the shape " + shape_text(*shape) + ", not [1, width]");
  }
  return static_cast<std::size_t>((*shape)[1]);
}

std::expected<std::size_t, std::string> embedding_graph(const fs::path& model) {
  auto info = onnx::read(model);
  if (!info) return std::unexpected(info.error());
  const std::int64_t feat_dim = *info->integer("feat_dim"), output_dim = *info->integer("output_dim");
  auto session = open_session(model);
  std::size_t width = 0;
  // The library pads features to a multiple of 16 frames; two lengths show a width that does not
  // follow the audio's.
  for (const std::int64_t frames : {16, 160}) {
    auto measured = graph_width(session, *info, feat_dim, frames);
    if (!measured) return measured;
    if (width != 0 && *measured != width) {
      return std::unexpected("its embedding has " + std::to_string(width) + " values for one length and " + std::to_string(*measured) +
                             " for another");
    }
    width = *measured;
  }
  if (static_cast<std::int64_t>(width) != output_dim) {
    return std::unexpected("its graph gives " + std::to_string(width) + " values per embedding, its metadata \"output_dim\" states " +
                           std::to_string(output_dim));
  }
  return width;
}

std::expected<void, std::string> segmentation_graph(const fs::path& model) {
  auto info = onnx::read(model);
  if (!info) return std::unexpected(info.error());
  const std::int64_t window = *info->integer("window_size"), field = *info->integer("receptive_field_size"),
                     shift = *info->integer("receptive_field_shift"), classes = *info->integer("num_classes");
  const std::int64_t frames = (window - field) / shift + 1;
  auto session = open_session(model);
  const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> audio = trial_audio(static_cast<std::size_t>(window));
  const std::array<std::int64_t, 3> shape{1, 1, window};
  auto input = Ort::Value::CreateTensor<float>(memory, audio.data(), audio.size(), shape.data(), shape.size());
  const char* input_name = info->inputs[0].name.c_str();
  const char* output_name = info->outputs[0].name.c_str();
  auto outputs = session.Run(Ort::RunOptions{nullptr}, &input_name, &input, 1, &output_name, 1);
  auto got = float_shape(outputs.at(0), info->outputs[0].name);
  if (!got) return std::unexpected(got.error());
  const std::vector<std::int64_t> wanted{1, frames, classes};
  if (*got != wanted) {
    return std::unexpected("its scores for one window have the shape " + shape_text(*got) + ", where its metadata (window " +
                           std::to_string(window) + ", receptive field " + std::to_string(field) + " shifted by " + std::to_string(shift) +
                           ", " + std::to_string(classes) + " classes) gives " + shape_text(wanted));
  }
  return {};
}

template <typename Step>
auto guarded(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// One line, for the answer.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

}  // namespace

std::expected<std::size_t, std::string> try_embedding_model(const fs::path& model) {
  if (auto fits = speaker_model_check::check_embedding_model(model); !fits) return std::unexpected(fits.error());
  if (auto runtime = ensure_onnx_runtime_available(); !runtime) return std::unexpected(runtime.error());
  auto width = guarded([&] { return embedding_graph(model); });
  if (!width) return width;
  return guarded([&]() -> std::expected<std::size_t, std::string> {
    auto extractor = voiceprint::extractor::create({.model = model, .width = *width});
    if (!extractor) return std::unexpected(extractor.error());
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
    if (!(*separation)->process(trial_audio(std::max<std::size_t>(4 * kRate, window + window / 2)))) {
      return std::unexpected(std::string("sherpa-onnx gave no separation of generated speech"));
    }
    return {};
  });
}

int run_program(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--memory-mib") {
    const rlim_t bytes = static_cast<rlim_t>(std::strtoull(args[1].c_str(), nullptr, 10)) << 20;
    const rlimit limit{bytes, bytes};
    if (bytes == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
    args.erase(args.begin(), args.begin() + 2);
  }
  std::string answer;
  if (args.size() == 2 && args[0] == "embedding") {
    auto width = try_embedding_model(args[1]);
    answer = width ? "passed " + std::to_string(*width) : "refused " + width.error();
  } else if (args.size() == 3 && args[0] == "segmentation") {
    auto tried = try_segmentation_model(args[1], args[2]);
    answer = tried ? std::string("passed") : "refused " + tried.error();
  } else {
    std::fputs("usage: brisel-speaker-trial [--memory-mib N] embedding <model> | segmentation <model> <embedding model>\n", stderr);
    return 2;
  }
  std::printf("%s\n", one_line(answer).c_str());
  std::fflush(stdout);
  // The libraries' own clean-up at exit is nothing the verdict depends on.
  std::_Exit(0);
}

}  // namespace brisel_core::engines::speaker_model_trial
