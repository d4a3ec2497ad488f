// The Danish engine's model folder: where a model version lives and which of its seven files are
// there. No function here reads a file's content.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::engines::tolmar {

// The one model version this build uses.
inline constexpr std::string_view kModelName = "tolmar-v5-tiny";

// The seven files of a model folder, in the order missing ones are reported.
inline constexpr std::array<std::string_view, 7> kRequiredFiles = {
    "encoder.onnx", "encoder.onnx.data", "decoder.int8.onnx", "mel_filters.npy", "tokenizer.json", "config.json", "generation_config.json"};

// <models>/tolmar/<name>; touches no file.
std::filesystem::path model_dir(const std::filesystem::path& models_dir, std::string_view name);

// The required names whose path in `folder` is not a regular file (a folder of that name counts
// as missing), in the fixed order; empty when the folder is complete.
std::vector<std::string> missing_files(const std::filesystem::path& folder);

struct Status {
  bool installed = false;
  std::vector<std::string> missing;
};

// `missing_files` of model_dir(models_dir, name); installed when none is missing.
Status status(const std::filesystem::path& models_dir, std::string_view name);

}  // namespace brisel_core::engines::tolmar
