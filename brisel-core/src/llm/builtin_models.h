// The on-device summary models the program knows, compiled in. Only what other areas read of an
// entry so far: its name, its file size and its context length.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brisel_core::llm::builtin_models {

struct ModelDef {
  std::string_view name;       // compared byte for byte, no trimming or case folding
  std::uint64_t size_mb;       // the model file's size in MiB
  std::uint32_t context_size;  // tokens
};

// The entry named exactly `name`, or none.
std::optional<ModelDef> get_model_by_name(std::string_view name);

}  // namespace brisel_core::llm::builtin_models
