// Commands that only forward to a neighbouring area and answer what it returns.
#include "ipc/dispatcher_commands.h"

#include "database/repositories/webhooks.h"
#include "tolmar_engine/download.h"

namespace app_lib::ipc {
namespace {

// Page requests are forwarded straight to a neighbouring area, each inside the dispatcher's own
// call, and the result goes back as JSON. Here one number becomes two fields: -1 answers
// downloading false with progress 0, 0 answers true with 0, and 42 answers true with 42.
nlohmann::json tolmar_download_progress(shell::AppHandle& app) {
  const auto percent = tolmar_engine::download::progress(app);
  return nlohmann::json{{"downloading", percent >= 0}, {"progress", percent < 1 ? 0 : percent}};
}

void tolmar_download_cancel(shell::AppHandle& app) { tolmar_engine::download::cancel_running(app); }

std::string api_generate_webhook_secret() { return brisel_core::database::repositories::webhooks::generate_secret(); }

}  // namespace

void register_forwarding_commands(CommandTable& table) {
  // Mode and area must repeat what the fixed name list holds for the name, or add throws.
  table.add(command("tolmar_download_progress", Mode::Sync, Area::Shell, tolmar_download_progress));
  table.add(command("tolmar_download_cancel", Mode::Sync, Area::Shell, tolmar_download_cancel));
  table.add(command("api_generate_webhook_secret", Mode::Sync, Area::Shell, api_generate_webhook_secret));
}

}  // namespace app_lib::ipc

