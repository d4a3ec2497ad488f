// Commands that only forward to a neighbouring area and answer what it returns.
#include "database/repositories/webhooks.h"
#include "ipc/command_table.h"
#include "tolmar_engine/download.h"

namespace app_lib::ipc {
void register_forwarding_commands(CommandTable& table) {
  table.handle("tolmar_download_progress", [](Args&) -> Reply {
    const auto percent = tolmar_engine::download::PROGRESS.load();
    return nlohmann::json{{"downloading", percent >= 0}, {"progress", percent < 1 ? 0 : percent}};
  });
  table.handle("tolmar_download_cancel", [](Args&) -> Reply {
    tolmar_engine::download::cancel_running();
    return nullptr;
  });
  table.handle("api_generate_webhook_secret",
               [](Args&) -> Reply { return brisel_core::database::repositories::webhooks::generate_secret(); });
}

}  // namespace app_lib::ipc

