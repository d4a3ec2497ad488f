/*
 * Answers the pages' questions about summary templates by asking the loader and reshaping what it
 * returns. Each api function makes one loader call and moves the wanted fields into a small struct
 * or string, or passes the loader's error text on unchanged. The to_json functions give the two
 * structs their JSON form, and register_commands ties each function to its command name. Nothing
 * is kept between calls.
 */
#include "summary/template_commands.h"

#include <nlohmann/json.hpp>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "llm/templates/loader.h"

namespace app_lib::summary::template_commands {
namespace {

namespace loader = brisel_core::llm::templates::loader;

std::vector<TemplateInfo> api_list_templates() {
  std::vector<TemplateInfo> out;
  // The loop variable is a non-const reference so that the strings can be moved out of the
  // temporary list. The braces fill TemplateInfo by position, so their order must follow the
  // struct's declaration.
  for (auto& t : loader::list_templates()) out.push_back({std::move(t.id), std::move(t.name), std::move(t.description)});
  return out;
}

// The id comes from the page and names a file: the loader finds nothing for an id that is not a
// plain file name in a templates folder.
std::expected<TemplateDetails, std::string> api_get_template_details(std::string template_id) {
  auto found = loader::get_template(template_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // The id is moved only now, after the lookup has read it.
  TemplateDetails details{.id = std::move(template_id), .name = std::move(found->name), .description = std::move(found->description), .sections = {}};
  for (auto& section : found->sections) details.sections.push_back(std::move(section.title));
  return details;
}

std::expected<std::string, std::string> api_validate_template(std::string template_json) {
  auto parsed = loader::validate_and_parse_template(template_json);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->name);
}

}  // namespace

// Found by nlohmann::json through argument-dependent lookup, so it has to stay in the struct's own
// namespace and outside the unnamed one.
void to_json(nlohmann::json& out, const TemplateInfo& info) {
  out = nlohmann::json{{"id", info.id}, {"name", info.name}, {"description", info.description}};
}

void to_json(nlohmann::json& out, const TemplateDetails& details) {
  out = nlohmann::json{{"id", details.id}, {"name", details.name}, {"description", details.description}, {"sections", details.sections}};
}

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("api_list_templates", ipc::Mode::Async, ipc::Area::Outcome, api_list_templates));
  table.add(ipc::command("api_get_template_details", ipc::Mode::Async, ipc::Area::Outcome, api_get_template_details, "template_id"));
  table.add(ipc::command("api_validate_template", ipc::Mode::Async, ipc::Area::Outcome, api_validate_template, "template_json"));
}

}  // namespace app_lib::summary::template_commands
