/*
 * Answers size questions about a model folder by comparing it with a built-in table of models. A
 * row names its files and their exact sizes; the folder checks look the files up with stat and
 * compare or add up byte counts, without opening them. ModelInfo::of joins a row with the models
 * folder and a status the caller supplies, and to_json turns the result into the pages' form.
 */
#include "parakeet_engine/catalogue.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "text/unicode.h"

namespace app_lib::parakeet_engine::parakeet_engine {
namespace fs = std::filesystem;

namespace {

// The size of the file at `path` as stat(2) reports it, following links.
std::expected<std::uint64_t, std::string> size_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(std::generic_category().message(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

void to_json(nlohmann::json& out, QuantizationType quantization) { out = quantization == QuantizationType::Int8 ? "Int8" : "FP32"; }

const std::vector<ModelSpec>& catalogue() {
  // Built on the first call and kept for the life of the program, so references into it stay
  // valid. In both rows size_mb is the sum of the artifact sizes in millions of bytes, rounded
  // down: v3 adds up to 670,619,706, hence 670. It is typed in by hand and has to follow any
  // change of the sizes.
  static const std::vector<ModelSpec> rows = {
      {.name = "parakeet-tdt-0.6b-v3-int8",
       .speed = "Ultra Fast (v3)",
       .description = "Real time on M4 Max, latest version with int8 quantization",
       .artifacts = {{"encoder-model.int8.onnx", 652'183'999},
                     {"decoder_joint-model.int8.onnx", 18'202'004},
                     {"nemo128.onnx", 139'764},
                     {"vocab.txt", 93'939}},
       // One commit of the hub's repository, as for v2: the sizes above are those of its files.
       .base_url = "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce",
       .size_mb = 670,
       .quantization = QuantizationType::Int8},
      {.name = "parakeet-tdt-0.6b-v2-int8",
       .speed = "Fast (v2)",
       .description = "Previous version with int8 quantization, good balance of speed and accuracy",
       .artifacts = {{"encoder-model.int8.onnx", 652'184'014},
                     {"decoder_joint-model.int8.onnx", 8'998'286},
                     {"nemo128.onnx", 139'764},
                     {"vocab.txt", 9'384}},
       // One commit of the hub's repository: the sizes above are those of its files, and a
       // branch could move under them.
       .base_url = "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v2-onnx/resolve/0bbb45a3365852604aef28b538a8f066f4ccaa85",
       .size_mb = 661,
       .quantization = QuantizationType::Int8},
  };
  return rows;
}

ModelInfo ModelInfo::of(const ModelSpec& spec, const fs::path& models_dir, ModelStatus status) {
  return ModelInfo{.name = spec.name,
                   .path = models_dir / spec.name,
                   .size_mb = spec.size_mb,
                   .quantization = spec.quantization,
                   .speed = spec.speed,
                   .status = std::move(status),
                   .description = spec.description};
}

void to_json(nlohmann::json& out, const ModelInfo& info) {
  out = nlohmann::json::object();
  out["name"] = info.name;
  // nlohmann's dump throws on invalid UTF-8, and a path may hold any bytes, so they are replaced
  // before the path goes in.
  out["path"] = brisel_core::text::replace_invalid_utf8(info.path.string());
  out["size_mb"] = info.size_mb;
  out["quantization"] = info.quantization;
  out["speed"] = info.speed;
  out["status"] = info.status;
  out["description"] = info.description;
}

std::expected<void, std::string> validate_model_directory(const fs::path& folder, std::span<const ArtifactSpec> artifacts) {
  for (const auto& artifact : artifacts) {
    auto size = size_of(folder / artifact.name);
    if (!size) return std::unexpected("Failed to read " + artifact.name + " metadata: " + size.error());
    // Longer files fail as well as shorter ones: a v3 vocab.txt of 93,938 or 93,940 bytes is
    // refused, only 93,939 passes. An empty artifact list succeeds.
    if (*size != artifact.size) {
      return std::unexpected(artifact.name + " has " + std::to_string(*size) + " bytes, expected exactly " + std::to_string(artifact.size) +
                             " bytes");
    }
  }
  return {};
}

std::uint64_t present_size(const fs::path& folder, std::span<const ArtifactSpec> artifacts) {
  std::uint64_t total = 0;
  for (const auto& artifact : artifacts) {
    const fs::path file = folder / artifact.name;
    auto size = size_of(file);
    // The partial file counts only when the whole one cannot be read, so no artifact is added
    // twice. The suffix goes after the full name: vocab.txt.partial.
    if (!size) size = size_of(fs::path(file.string() + std::string(kPartialSuffix)));
    total += size.value_or(0);
  }
  return total;
}

std::uint64_t expected_size(std::span<const ArtifactSpec> artifacts) {
  std::uint64_t total = 0;
  for (const auto& artifact : artifacts) total += artifact.size;
  return total;
}

}  // namespace app_lib::parakeet_engine::parakeet_engine
