// A summary template: which sections a meeting's outcome has, in which order, and what the model is
// told to write in each. The two renderings below go into the final-report instructions and into the
// English cache's fingerprint, so they must stay byte for byte as they are.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::llm::templates::types {

struct TemplateSection {
  std::string title;
  std::string instruction;
  // "paragraph", "list" or "string"; checked by `validate`, read by neither rendering.
  std::string format;
  // The pattern each item follows.
  std::optional<std::string> item_format;
  // An example pattern, used only where `item_format` is absent.
  std::optional<std::string> example_item_format;
};

struct Template {
  std::string name;
  std::string description;
  std::vector<TemplateSection> sections;

  // Nothing, or the first fault: an empty name, description, section list, title or instruction
  // (white space alone passes), or a format other than the three known ones.
  std::expected<void, std::string> validate() const;

  // "# <Add Title here>", then each section's title in bold, each followed by two line feeds.
  std::string to_markdown_structure() const;

  // One instruction line for the title and one per section, with an items line under a section
  // that names an item pattern.
  std::string to_section_instructions() const;
};

// Reads one template from its JSON text: "name", "description" and "sections" (each with "title",
// "instruction", "format" and the optional "item_format" and "example_item_format", null meaning
// none); other keys are ignored. Fails with the reader's message, which names the problem and the
// line and column where it was found. Does not validate.
std::expected<Template, std::string> read_template_json(std::string_view text);

}  // namespace brisel_core::llm::templates::types

namespace brisel_core::llm::templates {
using types::Template;
using types::TemplateSection;
}  // namespace brisel_core::llm::templates
