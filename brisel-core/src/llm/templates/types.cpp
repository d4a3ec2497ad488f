/*
 * Turns the JSON text of one template into a Template, checks a Template's content and renders it
 * as prompt text. Reading stops at the first fault: its message travels up from the field readers
 * through read_section to read_template_json, which returns it in place of a half-filled template.
 * Reading settles only the shape: value types, missing keys and repeated keys. Empty texts and
 * unknown formats pass it, so a caller that needs a usable template must run validate as well. The
 * renderers check nothing.
 */
#include "llm/templates/types.h"

#include <nlohmann/json.hpp>

#include "text/json_read.h"

namespace brisel_core::llm::templates::types {
namespace {

using nlohmann::json;
namespace json_read = brisel_core::text::json_read;

template <typename T>
using Read = std::expected<T, std::string>;

// "{problem} at line L, column C", pointing at the member (or at the object that lacks it).
std::string fault(std::string problem, const json& object, std::string_view key) {
  return problem + json_read::where(object, key);
}

// A null member is found but is no string, so it fails as a wrong type and not as a missing field.
// An empty string passes here and is left to validate.
Read<std::string> required_text(const json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected(fault(json_read::missing_field(key), object, key));
  if (!it->is_string()) return std::unexpected(fault(json_read::invalid_type(key, *it, "a string"), object, key));
  return it->get<std::string>();
}

// Success has two forms: absent and null both give an empty optional, while "" gives a present,
// empty text. Callers test the outer result first, then the optional.
Read<std::optional<std::string>> optional_text(const json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(fault(json_read::invalid_type(key, *it, "a string or null"), object, key));
  return std::optional<std::string>(it->get<std::string>());
}

// Looks only at the listed keys, so a repeated key that the reader ignores anyway does no harm. A
// lookup by key yields a single value, so repeats need this separate check.
Read<void> no_repeats(const json& object, std::initializer_list<std::string_view> keys) {
  if (auto twice = json_read::duplicated(object, keys)) return std::unexpected(fault(json_read::duplicate_field(*twice), object, *twice));
  return {};
}

// `parent` serves only to place the fault when the element is no object: there is no member inside
// it to point at, so the position is that of "sections".
Read<TemplateSection> read_section(const json& value, const json& parent) {
  if (!value.is_object()) return std::unexpected(fault(json_read::invalid_type("sections", value, "a section map"), parent, "sections"));
  if (auto ok = no_repeats(value, {"title", "instruction", "format", "item_format", "example_item_format"}); !ok) {
    return std::unexpected(ok.error());
  }
  TemplateSection section;
  // The order of these reads decides which fault is reported: a section lacking both "title" and
  // "format" fails on the title.
  auto title = required_text(value, "title");
  if (!title) return std::unexpected(title.error());
  auto instruction = required_text(value, "instruction");
  if (!instruction) return std::unexpected(instruction.error());
  auto format = required_text(value, "format");
  if (!format) return std::unexpected(format.error());
  auto item = optional_text(value, "item_format");
  if (!item) return std::unexpected(item.error());
  auto example = optional_text(value, "example_item_format");
  if (!example) return std::unexpected(example.error());
  return TemplateSection{.title = std::move(*title),
                         .instruction = std::move(*instruction),
                         .format = std::move(*format),
                         .item_format = std::move(*item),
                         .example_item_format = std::move(*example)};
}

}  // namespace

std::expected<void, std::string> Template::validate() const {
  if (name.empty()) return std::unexpected(std::string("Template name cannot be empty"));
  if (description.empty()) return std::unexpected(std::string("Template description cannot be empty"));
  if (sections.empty()) return std::unexpected(std::string("Template must have at least one section"));
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    // Without a title to quote, the message gives the index counted from zero: an untitled second
    // section is "Section 1". The messages below can quote the title because this check came
    // first.
    if (s.title.empty()) return std::unexpected("Section " + std::to_string(i) + " has empty title");
    if (s.instruction.empty()) return std::unexpected("Section '" + s.title + "' has empty instruction");
    // The comparison is exact, so "List" or "list " is refused.
    if (s.format != "paragraph" && s.format != "list" && s.format != "string") {
      return std::unexpected("Section '" + s.title + "' has invalid format '" + s.format + "'. Must be 'paragraph', 'list', or 'string'");
    }
  }
  return {};
}

std::string Template::to_markdown_structure() const {
  std::string out = "# <Add Title here>\n\n";
  for (const auto& s : sections) out += "**" + s.title + "**\n\n";
  return out;
}

std::string Template::to_section_instructions() const {
  std::string out =
      "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a concise, descriptive title for the "
      "meeting.\n";
  for (const auto& s : sections) {
    out += "- **For the '" + s.title + "' section:** " + s.instruction + ".\n";
    // Presence decides, not content: an `item_format` of "" still wins over the example.
    const auto& items = s.item_format ? s.item_format : s.example_item_format;
    if (items) out += "  - Items in this section should follow the format: `" + *items + "`.\n";
  }
  return out;
}

std::expected<Template, std::string> read_template_json(std::string_view text) {
  auto parsed = json_read::parse_located(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& root = *parsed;
  // Without an object there is no member to locate, so this message does not go through `fault`.
  if (!root.is_object()) return std::unexpected(json_read::invalid_type("template", root, "a template map"));
  if (auto ok = no_repeats(root, {"name", "description", "sections"}); !ok) return std::unexpected(ok.error());
  auto name = required_text(root, "name");
  if (!name) return std::unexpected(name.error());
  auto description = required_text(root, "description");
  if (!description) return std::unexpected(description.error());
  auto sections = root.find("sections");
  if (sections == root.end()) return std::unexpected(fault(json_read::missing_field("sections"), root, "sections"));
  if (!sections->is_array()) return std::unexpected(fault(json_read::invalid_type("sections", *sections, "a sequence"), root, "sections"));
  Template out{.name = std::move(*name), .description = std::move(*description), .sections = {}};
  // An empty array is read without complaint; validate is what demands at least one section.
  out.sections.reserve(sections->size());
  for (const auto& value : *sections) {
    auto section = read_section(value, root);
    if (!section) return std::unexpected(section.error());
    out.sections.push_back(std::move(*section));
  }
  return out;
}

}  // namespace brisel_core::llm::templates::types
