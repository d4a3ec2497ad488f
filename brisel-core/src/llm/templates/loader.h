// Where the outcome templates come from. A template id X names, in this order of precedence, the
// file X.json in the user's custom folder (<config>/Brisel/templates, <config> being
// $XDG_CONFIG_HOME or ~/.config), the file X.json in the folder shipped with the program, and the
// three built-in templates. Nothing is cached: every call reads the folders again, and no function
// here writes a file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/templates/types.h"

namespace brisel_core::llm::templates::loader {

// Stores the folder of the templates shipped with the application, replacing any earlier one.
void set_bundled_templates_dir(std::filesystem::path folder);

// The folder set at start-up, if any.
std::optional<std::filesystem::path> bundled_templates_dir();

// The user's folder of custom templates; none when no home folder is known.
std::optional<std::filesystem::path> custom_templates_dir();

// The template an id names: the first source whose file reads decides, valid or not; a file that
// cannot be read (missing, a folder, not UTF-8) passes on to the next source. An id that could not
// name a file directly in a folder (one holding "/" or a NUL) is found nowhere. Fails with the
// reading or validation text, or "Template '{id}' not found. Available templates: {ids}".
std::expected<Template, std::string> get_template(std::string_view id);

// Every id: the built-in ones and the names of the "*.json" entries of both folders without their
// ".json" endings, sorted by bytes, without repeats.
std::vector<std::string> list_template_ids();

struct TemplateListing {
  std::string id;
  std::string name;
  std::string description;
};

// Each listed template that loads, in id order; the others are logged and left out.
std::vector<TemplateListing> list_templates();

// Reads and validates one template JSON text: "Failed to parse template JSON: {reader's message}",
// or the validation text unchanged.
std::expected<Template, std::string> validate_and_parse_template(std::string_view json_text);

}  // namespace brisel_core::llm::templates::loader
