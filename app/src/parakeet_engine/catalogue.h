// The Parakeet models the program knows: a fixed table of two int8 models of four files each,
// the check that a model folder holds every file at exactly its size, and the records in which
// the pages see the models.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "whisper_engine/catalogue.h"

namespace app_lib::parakeet_engine::parakeet_engine {

enum class QuantizationType { FP32 = 0, Int8 = 1 };

// "FP32" or "Int8".
void to_json(nlohmann::json& out, QuantizationType quantization);

// One file of a catalogue model and its exact size in bytes.
struct ArtifactSpec {
  std::string name;
  std::uint64_t size = 0;
};

// One catalogue row; `name` is also the model's folder name.
struct ModelSpec {
  std::string name;
  std::string speed;
  std::string description;
  std::vector<ArtifactSpec> artifacts;  // in the order they are checked and fetched
  // Where the files are fetched from: "<base_url>/<artifact name>".
  std::string base_url;
  std::uint32_t size_mb = 0;
  QuantizationType quantization = QuantizationType::Int8;
};

// "parakeet-tdt-0.6b-v3-int8" and "parakeet-tdt-0.6b-v2-int8", in that order.
const std::vector<ModelSpec>& catalogue();

// The same states, debug texts and JSON forms as the Whisper models'.
using whisper_engine::whisper_engine::ModelStatus;

// One model as the pages see it; JSON keys "name", "path", "size_mb", "quantization", "speed",
// "status", "description", in that order.
struct ModelInfo {
  std::string name;
  std::filesystem::path path;  // the models folder joined with the name
  std::uint32_t size_mb = 0;
  QuantizationType quantization = QuantizationType::FP32;
  std::string speed;
  ModelStatus status;
  std::string description;

  static ModelInfo of(const ModelSpec& spec, const std::filesystem::path& models_dir, ModelStatus status);
  bool operator==(const ModelInfo&) const = default;
};

void to_json(nlohmann::json& out, const ModelInfo& info);

// Succeeds when every artifact is in `folder` with exactly its size (links followed); otherwise
// the first failing one, in order: "Failed to read <name> metadata: <reason>" or
// "<name> has <n> bytes, expected exactly <size> bytes".
std::expected<void, std::string> validate_model_directory(const std::filesystem::path& folder, std::span<const ArtifactSpec> artifacts);

// Where a download keeps an artifact's bytes until the file is whole: its name with this added.
inline constexpr std::string_view kPartialSuffix = ".partial";

// The sum of the sizes of the artifacts present in `folder` (for one not there yet, of what a
// download kept of it); unreadable ones add nothing.
std::uint64_t present_size(const std::filesystem::path& folder, std::span<const ArtifactSpec> artifacts);

// The sum of the artifacts' catalogue sizes.
std::uint64_t expected_size(std::span<const ArtifactSpec> artifacts);

}  // namespace app_lib::parakeet_engine::parakeet_engine
