// What an ONNX model file declares about itself, read without a runtime: its metadata, and the
// names, element types and shapes of its graph's inputs and outputs. The native libraries that
// load speech and speaker models trust these (some end the process on a missing metadata key, or
// read past a buffer on an unexpected shape), so a file is checked against what its loader needs
// before the loader sees it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::engines::onnx_model_info {

// ONNX element types (TensorProto.DataType) the checks name.
inline constexpr int kFloat = 1;
inline constexpr int kInt32 = 6;
inline constexpr int kInt64 = 7;

struct Tensor {
  std::string name;
  int element_type = 0;  // 0 when the value is not a tensor or declares none
  // One entry per axis: the fixed size, or none for a named or unknown axis. Empty with
  // `has_shape` false when the graph declares no shape.
  std::vector<std::optional<std::int64_t>> dims{};
  bool has_shape = false;
};

struct ModelInfo {
  std::map<std::string, std::string> metadata;
  // The graph's inputs without its initializers (which older files list among them).
  std::vector<Tensor> inputs;
  std::vector<Tensor> outputs;

  const Tensor* input(std::string_view name) const;
  const Tensor* output(std::string_view name) const;
  // The metadata entry as a decimal integer; none when absent or not wholly a number.
  std::optional<std::int64_t> integer(std::string_view key) const;
};

// Reads the file's header parts (the weights are skipped, never copied), in time linear in the
// file and memory bounded whatever it holds. An error when the file cannot be read, is not an ONNX
// model, or declares more graph inputs or outputs, axes, metadata or names than any speech model
// does (each limit far above the real models'), saying which.
std::expected<ModelInfo, std::string> read(const std::filesystem::path& file);

// The checks the loaders' needs are written in: each gives why the model does not fit, in words
// that name the part ("input x has 2 dimensions, not 3").
std::expected<void, std::string> expect_tensor(const Tensor* tensor, std::string_view role, std::string_view name, int element_type,
                                               std::optional<std::size_t> rank = std::nullopt);
std::expected<void, std::string> expect_integer(const ModelInfo& info, std::string_view key, std::int64_t low, std::int64_t high);

}  // namespace brisel_core::engines::onnx_model_info
