// The Whisper models the program knows: a fixed table, the status of each model's file in the
// models folder, and the records in which the pages see them.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::whisper_engine::whisper_engine {

struct CatalogueEntry {
  std::string_view name;
  std::string_view file;  // "ggml-" + name + ".bin"
  std::uint32_t size_mb;
  std::string_view accuracy;
  std::string_view speed;
  std::string_view description;
};

// The twelve models, in the order the pages list them.
std::span<const CatalogueEntry> catalogue();

// The entry of that name, or null.
const CatalogueEntry* find_catalogue_entry(std::string_view name);

// The smallest file accepted for the entry: 90 % of its size, in whole mebibytes, in bytes.
std::uint64_t minimum_size_bytes(const CatalogueEntry& entry);

struct ModelStatus {
  enum class Kind { Available, Missing, Downloading, Error, Corrupted };
  Kind kind = Kind::Missing;
  std::uint8_t progress = 0;            // Downloading
  std::string message{};                // Error
  std::uint64_t file_size = 0;          // Corrupted
  std::uint64_t expected_min_size = 0;  // Corrupted

  static ModelStatus available() { return {.kind = Kind::Available}; }
  static ModelStatus missing() { return {.kind = Kind::Missing}; }
  static ModelStatus downloading(std::uint8_t progress) { return {.kind = Kind::Downloading, .progress = progress}; }
  static ModelStatus error(std::string message) { return {.kind = Kind::Error, .message = std::move(message)}; }
  static ModelStatus corrupted(std::uint64_t size, std::uint64_t min) {
    return {.kind = Kind::Corrupted, .file_size = size, .expected_min_size = min};
  }

  bool is(Kind k) const { return kind == k; }
  // "Available", "Downloading { progress: 40 }", "Error(\"message\")",
  // "Corrupted { file_size: 1572864, expected_min_size: 28311552 }"
  std::string debug() const;
  bool operator==(const ModelStatus&) const = default;
};

// "Available", {"Downloading":{"progress":40}}, {"Error":"message"},
// {"Corrupted":{"file_size":...,"expected_min_size":...}}
void to_json(nlohmann::json& out, const ModelStatus& status);

// One catalogue model as the pages see it.
struct ModelInfo {
  std::string name;
  std::filesystem::path path;  // the models folder joined with the entry's file, present or not
  std::uint32_t size_mb = 0;
  std::string accuracy;
  std::string speed;
  ModelStatus status;
  std::string description;

  static ModelInfo of(const CatalogueEntry& entry, const std::filesystem::path& models_dir, ModelStatus status);
  bool operator==(const ModelInfo&) const = default;
};

void to_json(nlohmann::json& out, const ModelInfo& info);

// Whether the file begins with a ggml, ggmf or GGUF magic number (either byte order). Reads the
// first 8 bytes and nothing more.
std::expected<void, std::string> validate_model_file(const std::filesystem::path& path);

// The status a scan gives the entry's file: Missing when absent or under 1 MiB, Corrupted when too
// small or without a model header, Available otherwise. Logs the corrupted cases.
ModelStatus file_status(const CatalogueEntry& entry, const std::filesystem::path& path);

}  // namespace app_lib::whisper_engine::whisper_engine
