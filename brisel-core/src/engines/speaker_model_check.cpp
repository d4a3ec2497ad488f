/*
 * Decides from a model file's metadata and declared tensors whether it has the layout expected of
 * a speaker segmentation or embedding model, without running its graph. Each public function reads
 * the file once and hands an ordered list of small checks to first_failure, which stops at the
 * first that fails. The order carries meaning: later checks index tensors and dereference metadata
 * integers that earlier ones have proved to exist and to be in range. A new check therefore
 * belongs after those it relies on.
 */
#include "engines/speaker_model_check.h"

#include <algorithm>

#include "engines/onnx_model_info.h"

namespace brisel_core::engines::speaker_model_check {

namespace onnx = onnx_model_info;

namespace {

constexpr std::int64_t kSampleRate = 16000;

// Runs the checks in order and gives the first failure.
template <typename... Checks>
std::expected<void, std::string> first_failure(Checks&&... checks) {
  // Starts out as success. Once a check fails, the fold calls none of the later ones, which is
  // what lets them dereference values checked before them.
  std::expected<void, std::string> result;
  ((result ? void(result = checks()) : void()), ...);
  return result;
}

// Refuses only a stated size that differs. An axis that is absent or has no fixed number passes,
// so the number of axes needs its own check, and a size left open can be learned only by running
// the graph.
std::expected<void, std::string> fixed_axis(const onnx::Tensor& tensor, std::size_t axis, std::int64_t wanted, std::string_view role) {
  if (axis < tensor.dims.size() && tensor.dims[axis] && *tensor.dims[axis] != wanted) {
    return std::unexpected(std::string(role) + " " + tensor.name + " has " + std::to_string(*tensor.dims[axis]) + " on axis " +
                           std::to_string(axis) + ", not " + std::to_string(wanted));
  }
  return {};
}

// Asks only for the entry's presence; an empty text passes.
std::expected<void, std::string> has_text(const onnx::ModelInfo& info, const char* key) {
  if (!info.metadata.contains(key)) return std::unexpected(std::string("the model's metadata has no \"") + key + "\"");
  return {};
}

// Has to pass before any check that indexes the inputs or outputs, since those do not test the
// index themselves.
std::expected<void, std::string> counts(const onnx::ModelInfo& info, std::size_t inputs, std::size_t outputs) {
  if (info.inputs.size() != inputs || info.outputs.size() != outputs) {
    return std::unexpected("the model has " + std::to_string(info.inputs.size()) + " inputs and " + std::to_string(info.outputs.size()) +
                           " outputs, not " + std::to_string(inputs) + " and " + std::to_string(outputs));
  }
  return {};
}

// Counts the sets of at most `at_once` speakers, the empty set included, by summing binomial
// coefficients. For 3 speakers and 2 at once, choose runs 1, 3, 3 and the total is 7. Multiplying
// before dividing keeps each division exact.
std::int64_t powerset_classes(std::int64_t speakers, std::int64_t at_once) {
  std::int64_t total = 0, choose = 1;
  for (std::int64_t k = 0; k <= at_once; ++k) {
    total += choose;
    choose = choose * (speakers - k) / (k + 1);
  }
  return total;
}

// Puts the model's path before a failed check's reason. Errors from reading the file do not pass
// through here.
std::expected<void, std::string> named(const std::filesystem::path& model, std::expected<void, std::string> checked) {
  if (!checked) return std::unexpected(model.string() + ": " + checked.error());
  return {};
}

}  // namespace

// Accepts one float input and one float output of three axes each, at 16 kHz, with a window of 1
// to 60 seconds. A receptive field no longer than the window and a shift of at least 1 also give
// the frame count computed in SegmentationGraph::open a valid divisor and a result of at least 1.
std::expected<void, std::string> check_segmentation_model(const std::filesystem::path& model) {
  auto info = onnx::read(model);
  if (!info) return std::unexpected(info.error());
  const onnx::ModelInfo& m = *info;
  return named(model, first_failure(
                          [&] { return counts(m, 1, 1); },
                          [&] { return onnx::expect_tensor(&m.inputs[0], "input", m.inputs[0].name, onnx::kFloat, 3); },
                          [&] { return onnx::expect_tensor(&m.outputs[0], "output", m.outputs[0].name, onnx::kFloat, 3); },
                          [&] { return fixed_axis(m.inputs[0], 1, 1, "input"); },
                          [&] { return onnx::expect_integer(m, "sample_rate", kSampleRate, kSampleRate); },
                          [&] { return onnx::expect_integer(m, "window_size", kSampleRate, 60 * kSampleRate); },
                          [&] { return onnx::expect_integer(m, "receptive_field_size", 1, *m.integer("window_size")); },
                          [&] { return onnx::expect_integer(m, "receptive_field_shift", 1, *m.integer("window_size")); },
                          [&] { return onnx::expect_integer(m, "num_speakers", 1, 8); },
                          // The library builds its powerset of one and two speakers at once only;
                          // it ends the process on any more.
                          [&] { return onnx::expect_integer(m, "powerset_max_classes", 1, std::min<std::int64_t>(2, *m.integer("num_speakers"))); },
                          [&] {
                            // The stated class count must be exactly what the two speaker numbers
                            // give, so the same value serves as lower and upper bound. One
                            // speaker, one at once, gives 2 classes: silence and that speaker.
                            const std::int64_t classes = powerset_classes(*m.integer("num_speakers"), *m.integer("powerset_max_classes"));
                            return onnx::expect_integer(m, "num_classes", classes, classes);
                          },
                          [&] { return fixed_axis(m.outputs[0], 2, *m.integer("num_classes"), "output"); }));
}

// Accepts two inputs, float features and their int64 length, and two outputs, of which only the
// second, the embedding, has its type and shape checked. The stride may not exceed the frame, and
// both are at least 1 ms, so at 16 kHz neither comes to zero samples.
std::expected<void, std::string> check_embedding_model(const std::filesystem::path& model) {
  auto info = onnx::read(model);
  if (!info) return std::unexpected(info.error());
  const onnx::ModelInfo& m = *info;
  return named(model, first_failure(
                          [&]() -> std::expected<void, std::string> {
                            // Comes first, so that a model of another framework is refused for
                            // that reason and not for some entry it lacks.
                            auto framework = m.metadata.find("framework");
                            if (framework == m.metadata.end() || framework->second != "nemo") {
                              return std::unexpected(std::string("the model is not a NeMo speaker-embedding model"));
                            }
                            return {};
                          },
                          [&] { return counts(m, 2, 2); },
                          [&] { return onnx::expect_integer(m, "sample_rate", kSampleRate, kSampleRate); },
                          [&] { return onnx::expect_integer(m, "output_dim", 1, 8192); },
                          // Its filter bank takes three mel bins at least.
                          [&] { return onnx::expect_integer(m, "feat_dim", 3, 1024); },
                          [&] { return onnx::expect_integer(m, "window_size_ms", 1, 1000); },
                          [&] { return onnx::expect_integer(m, "window_stride_ms", 1, *m.integer("window_size_ms")); },
                          [&] { return has_text(m, "window_type"); },
                          [&] { return has_text(m, "language"); },
                          [&]() -> std::expected<void, std::string> {
                            // The library ends the process, as it computes, on any other.
                            auto normalize = m.metadata.find("feature_normalize_type");
                            // A missing or empty entry passes; only a different, non-empty value
                            // is refused.
                            if (normalize != m.metadata.end() && !normalize->second.empty() && normalize->second != "per_feature") {
                              return std::unexpected("the model's metadata \"feature_normalize_type\" is \"" + normalize->second +
                                                     "\", not \"per_feature\"");
                            }
                            return {};
                          },
                          [&] { return onnx::expect_tensor(&m.inputs[0], "input", m.inputs[0].name, onnx::kFloat, 3); },
                          [&] { return onnx::expect_tensor(&m.inputs[1], "input", m.inputs[1].name, onnx::kInt64, 1); },
                          [&] { return fixed_axis(m.inputs[0], 1, *m.integer("feat_dim"), "input"); },
                          [&] { return onnx::expect_tensor(&m.outputs[1], "output", m.outputs[1].name, onnx::kFloat, 2); },
                          [&] { return fixed_axis(m.outputs[1], 1, *m.integer("output_dim"), "output"); }));
}

}  // namespace brisel_core::engines::speaker_model_check
