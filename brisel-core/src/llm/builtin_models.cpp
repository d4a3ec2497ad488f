#include "llm/builtin_models.h"

#include <array>

namespace brisel_core::llm::builtin_models {
namespace {

constexpr std::array<ModelDef, 4> kCatalogue = {{
    {"qwen3.5:2b", 1221, 32768},
    {"qwen3.5:4b", 2614, 32768},
    {"gemma3:4b", 2374, 32768},
    {"gemma3:1b", 1019, 32768},
}};

}  // namespace

std::optional<ModelDef> get_model_by_name(std::string_view name) {
  for (const auto& model : kCatalogue) {
    if (model.name == name) return model;
  }
  return std::nullopt;
}

}  // namespace brisel_core::llm::builtin_models
