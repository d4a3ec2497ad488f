// The template commands: list the summary templates, read one template's outline, and check a
// template JSON text. Thin wrappers over the loader; nothing on disk changes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::summary::template_commands {

// One entry of the template list.
struct TemplateInfo {
  std::string id;
  std::string name;
  std::string description;
};
void to_json(nlohmann::json& out, const TemplateInfo& info);

// A template's outline: its section titles, not their instructions.
struct TemplateDetails {
  std::string id;  // as requested
  std::string name;
  std::string description;
  std::vector<std::string> sections;
};
void to_json(nlohmann::json& out, const TemplateDetails& details);

// Registers api_list_templates, api_get_template_details and api_validate_template.
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::summary::template_commands
