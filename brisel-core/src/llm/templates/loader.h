// Where the outcome templates come from.
#pragma once

#include <filesystem>
#include <optional>

namespace brisel_core::llm::templates::loader {

// Stores the folder of the templates shipped with the application, replacing any earlier one.
void set_bundled_templates_dir(std::filesystem::path folder);

// The folder set at start-up, if any.
std::optional<std::filesystem::path> bundled_templates_dir();

}  // namespace brisel_core::llm::templates::loader
