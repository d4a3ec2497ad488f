// Prints every command the program registers, with the JSON keys of its arguments as the command
// kit declares them, as one JSON object: the end-to-end command fuzz sends each command its real
// keys.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "ipc/command_table.h"
#include "ipc/register_all.h"

int main() {
  app_lib::ipc::CommandTable table;
  app_lib::ipc::register_all_commands(table);
  nlohmann::json keys = nlohmann::json::object();
  for (const auto& entry : table.entries()) {
    if (entry.built) keys[std::string(entry.command->name)] = entry.keys;
  }
  std::printf("%s\n", keys.dump().c_str());
  return 0;
}
