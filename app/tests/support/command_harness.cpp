/*
 * Builds an application on a scratch folder and drives its commands from a test, turning replies
 * that may arrive later into plain return values. Both call forms wrap their input in a request
 * from "main" and meet in one function, which dispatches it and blocks on a future until the reply
 * or the timeout. Emitted events take a separate path: a page sink appends them to a list under a
 * mutex, and the event readers take the same mutex. Commands that need the database or a secret
 * store must be called after the matching registration.
 */
#include "support/command_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "database/manager.h"
#include "ipc/dispatcher.h"
#include "secrets/secret_store.h"
#include "database/state.h"

namespace app_lib::test_support {
namespace fs = std::filesystem;

namespace {
// Every scratch folder of this test program, removed when the program ends: each test runs in a
// process of its own, so nothing a test still reads is taken away under it.
class ScratchFolders {
 public:
  void add(fs::path folder) {
    std::lock_guard lock(mutex_);
    folders_.push_back(std::move(folder));
  }
  ~ScratchFolders() {
    for (const auto& folder : folders_) {
      // The error code overload keeps a failed removal from throwing out of the destructor, which
      // would end the program.
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<fs::path> folders_;
};
}  // namespace

fs::path scratch_folder(std::string_view tag) {
  static ScratchFolders folders;
  static std::atomic<int> counter{0};
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // A parameterised test's name holds a slash ("Case/param"): one folder, not one inside another.
  std::string name = test ? std::string(test->name()) : std::string("x");
  std::replace(name.begin(), name.end(), '/', '_');
  // With tag "harness", process 4242 and test "Case/0", the first call gives
  // "brisel-harness-4242-Case_0-0"; the counter keeps a second call in the same test apart.
  fs::path folder = fs::temp_directory_path() /
                    ("brisel-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + name + "-" + std::to_string(counter++));
  // Process numbers get reused, so a folder of this name may remain from a run that ended early.
  fs::remove_all(folder);
  fs::create_directories(folder);
  folders.add(folder);
  return folder;
}

namespace {
shell::AppPaths paths_under(const fs::path& root) {
  return shell::AppPaths{.data = root / "data", .cache = root / "cache", .config = root / "config", .resources = root / "resources"};
}
}  // namespace

CommandHarness::CommandHarness(std::function<void(ipc::CommandTable&)> register_commands)
    : root_(scratch_folder("harness")), runtime_(2), timers_(shell::install_runtime_timers(runtime_)), app_(runtime_, paths_under(root_)) {
  app_.events().set_page_sink([this](std::string_view name, const std::string& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), nlohmann::json::parse(payload)});
    arrived_.notify_all();
  });
  if (register_commands) register_commands(table_);
}

CommandHarness::~CommandHarness() {
  // The run time stops first, while the sink and the folder its work may use still exist. The sink
  // is then cleared because it captures this object, whose mutex and event list are destroyed
  // before the app.
  runtime_.shutdown();
  app_.events().set_page_sink(nullptr);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

ipc::Reply CommandHarness::call(std::string_view name, nlohmann::json args, std::chrono::milliseconds timeout) {
  return call_request(ipc::Request{std::string(name), std::move(args), "main"}, timeout);
}

ipc::Reply CommandHarness::call_bytes(std::string_view name, std::vector<unsigned char> bytes, std::chrono::milliseconds timeout) {
  return call_request(ipc::Request{std::string(name), std::move(bytes), "main"}, timeout);
}

ipc::Reply CommandHarness::call_request(ipc::Request request, std::chrono::milliseconds timeout) {
  // The responder shares ownership of the promise, so a reply that comes after the timeout still
  // has somewhere to go.
  auto promise = std::make_shared<std::promise<ipc::Reply>>();
  auto answer = promise->get_future();
  // Copied before the request is moved away, since both failure texts below need it.
  const std::string name = request.name;
  if (!ipc::dispatch_command(table_, app_, std::move(request), ipc::Responder([promise](ipc::Reply r) { promise->set_value(std::move(r)); }))) {
    return ipc::fail(ipc::not_found_text(name));
  }
  if (answer.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "command " << name << " did not answer within " << timeout.count() << " ms";
    return ipc::fail("no answer");
  }
  return answer.get();
}

std::shared_ptr<brisel_core::database::DatabaseManager> CommandHarness::open_database() {
  auto manager = brisel_core::database::DatabaseManager::open_in_folder(data_dir());
  if (!manager) {
    ADD_FAILURE() << "the database did not open: " << manager.error().display();
    return nullptr;
  }
  if (auto managed = app_.state().manage(std::make_shared<state::AppState>(state::AppState{*manager})); !managed) {
    ADD_FAILURE() << "the database could not be registered: " << managed.error();
    return nullptr;
  }
  return *manager;
}

std::shared_ptr<brisel_core::secrets::MemorySecretStore> CommandHarness::use_memory_secrets() {
  auto secrets = std::make_shared<brisel_core::secrets::MemorySecretStore>();
  // The explicit type registers the store under its interface rather than as the memory class.
  if (auto managed = app_.state().manage<brisel_core::secrets::SecretStore>(secrets); !managed) {
    ADD_FAILURE() << "the secret store could not be registered: " << managed.error();
  }
  return secrets;
}

std::vector<CapturedEvent> CommandHarness::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<CapturedEvent> CommandHarness::wait_for_event(std::string_view name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<CapturedEvent> found;
  // The predicate runs before any waiting and scans from the oldest event, so a repeated call for
  // one name returns the same first event, not a newer one.
  arrived_.wait_for(lock, timeout, [&] {
    for (const auto& event : events_) {
      if (event.name == name) {
        found = event;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace app_lib::test_support
