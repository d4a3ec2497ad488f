/*
 * Connects the Danish engine to the pages: one command reports which model files are present, and
 * the download command is registered along with it. The status path asks only for the models
 * folder, so it neither creates nor loads an engine.
 */
#include "tolmar_engine/commands.h"

#include <nlohmann/json.hpp>

#include "audio/common.h"
#include "ipc/command_kit.h"
#include "tolmar_engine/download.h"
#include "tolmar_engine/engine.h"

namespace brisel_core::engines::tolmar {

// `TolmarStatus`: "installed", then "missing".
void to_json(nlohmann::json& out, const Status& status) {
  out = nlohmann::json::object();
  out["installed"] = status.installed;
  out["missing"] = status.missing;
}

}  // namespace brisel_core::engines::tolmar

namespace app_lib::tolmar_engine {

namespace tolmar = brisel_core::engines::tolmar;

std::expected<tolmar::Status, std::string> tolmar_status(shell::AppHandle& app) {
  const auto models = models_dir(app);
  if (!models) return std::unexpected(std::string("No app data directory"));
  return tolmar::status(*models, tolmar::kModelName);
}

void register_commands(ipc::CommandTable& table) {
  using ipc::Area;
  using ipc::Mode;
  // The batch path frees this engine through the callback. For an application that has not used
  // the engine yet, engine_of builds one whose slot is empty, so unload frees nothing.
  audio::common::set_engine_unloader(audio::common::BatchEngine::Tolmar, [](shell::AppHandle& app) { engine_of(app)->unload(); });
  table.add(ipc::command("tolmar_status", Mode::Async, Area::Engines, tolmar_status));
  download::register_commands(table);
}

}  // namespace app_lib::tolmar_engine
