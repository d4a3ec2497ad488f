// Calls commands by name through the real dispatcher, as the pages do, on a temporary data folder,
// and records the events they emit. Every module's command tests start here.
//
//   CommandHarness h;
//   auto reply = h.call("set_language_preference", {{"language", "da"}});
//   ASSERT_TRUE(reply) << reply.error();
//   auto event = h.wait_for_event("first-launch-detected");
//   ASSERT_TRUE(h.open_database());   // when the commands need the database
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ipc/command_table.h"
#include "ipc/register_all.h"
#include "shell/app_handle.h"
#include "shell/runtime_timers.h"

namespace brisel_core::database {
class DatabaseManager;
}
namespace brisel_core::secrets {
class MemorySecretStore;
}

namespace app_lib::test_support {

struct CapturedEvent {
  std::string name;
  nlohmann::json payload;
};

class CommandHarness {
 public:
  // A fresh data, cache and configuration folder, the run time, and the table with every
  // command registered (or only those `register_commands` adds, when given).
  explicit CommandHarness(std::function<void(ipc::CommandTable&)> register_commands = ipc::register_all_commands);
  ~CommandHarness();

  // Calls `name` with `args` (or a byte body) and waits for its answer. Synchronous commands run
  // on this thread, as on the main thread; an unknown name answers the shell's not-found text.
  ipc::Reply call(std::string_view name, nlohmann::json args = nlohmann::json::object(),
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ipc::Reply call_bytes(std::string_view name, std::vector<unsigned char> bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Opens the database in the data folder (creating and migrating it) and registers it as the
  // application's state, as the start-up does; null (and the test failed) when it cannot.
  std::shared_ptr<brisel_core::database::DatabaseManager> open_database();
  // Registers a store held in this process as the application's secret store, in place of the
  // desktop's secret service, and answers it.
  std::shared_ptr<brisel_core::secrets::MemorySecretStore> use_memory_secrets();

  // Every event emitted so far, in order.
  std::vector<CapturedEvent> events() const;
  // The first event named `name` emitted so far or within `timeout`.
  std::optional<CapturedEvent> wait_for_event(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  shell::AppHandle& app() { return app_; }
  shell::Runtime& runtime() { return runtime_; }
  ipc::CommandTable& table() { return table_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "data"; }

 private:
  ipc::Reply call_request(ipc::Request request, std::chrono::milliseconds timeout);

  std::filesystem::path root_;
  shell::Runtime runtime_;
  // The shared clock's timers run on this app's run time, as the program's do on its own: the
  // run time's end cancels those still waiting, so none outlives the app.
  shell::InstalledTimers timers_;
  shell::AppHandle app_;
  ipc::CommandTable table_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<CapturedEvent> events_;
};

// A folder under the system's temporary folder, unique to this process and test, removed when the
// test program ends.
std::filesystem::path scratch_folder(std::string_view tag);

}  // namespace app_lib::test_support
