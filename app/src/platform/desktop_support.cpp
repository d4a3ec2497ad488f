#include "platform/desktop_support.h"

#include <nlohmann/json.hpp>

#include <future>

#include "ipc/command_kit.h"
#include "ipc/command_table.h"
#include "secrets/secret_store.h"
#include "tray/tray_host.h"

namespace app_lib::platform::desktop_support {
namespace {

// How long the answer waits for the main thread, which asks the desktop about its tray.
constexpr auto kTrayQuestionWait = std::chrono::seconds(5);

// Whether a tray shows the icon. Not answered in time: as if one did, so no page says there is
// none on a guess.
bool tray_shown(shell::AppHandle& app) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto shown = answer->get_future();
  app.run_on_main([&app, answer] { answer->set_value(tray::tray_host::present(app)); });
  if (shown.wait_for(kTrayQuestionWait) != std::future_status::ready) return true;
  return shown.get();
}

nlohmann::json get_desktop_support(shell::AppHandle& app) {
  auto secrets = app.state().get<brisel_core::secrets::SecretStore>();
  return {{"tray", tray_shown(app)}, {"keyring", secrets != nullptr && secrets->keeps_secrets()}};
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.add(ipc::command("get_desktop_support", ipc::Mode::Async, ipc::Area::Shell, get_desktop_support));
}

}  // namespace app_lib::platform::desktop_support
