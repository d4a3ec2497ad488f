#include "shell/plugins.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "context/app_config.h"
#include "shell/autostart.h"
#include "log/log.h"
#include "shell/back_end_events.h"
#include "shell/desktop_shell.h"
#include "shell/global_shortcut.h"
#include "shell/desktop.h"
#include "sync/process_state.h"
#include "updater/plugin.h"

namespace app_lib::shell {
namespace {

std::atomic<bool> RESTART_REQUESTED{false};

// The program a restart starts and what holds it back; both set while the application runs.
struct RestartPlan {
  std::mutex mutex;
  std::optional<std::filesystem::path> program;
  std::function<bool()> busy;
  bool waiting = false;
};

RestartPlan& restart_plan() {
  static RestartPlan plan;
  return plan;
}

// Process-wide: what this process does as it exits (starts the program again), whichever
// application asked. Enrolled, so a case that asks for a restart or leaves a guard is told.
const bool kRestartEnrolled = brisel_core::process_state::enrol({
    .name = "the restart asked at the exit",
    .read =
        [] {
          RestartPlan& plan = restart_plan();
          std::lock_guard lock(plan.mutex);
          return std::string(RESTART_REQUESTED.load() ? "asked" : "not asked") + (plan.busy ? ", guarded" : "") +
                 (plan.program ? ", of " + plan.program->string() : std::string());
        },
    .save =
        [] {
          RestartPlan& plan = restart_plan();
          std::lock_guard lock(plan.mutex);
          return [asked = RESTART_REQUESTED.load(), program = plan.program, busy = plan.busy] {
            RESTART_REQUESTED = asked;
            RestartPlan& now = restart_plan();
            std::lock_guard again(now.mutex);
            now.program = program;
            now.busy = busy;
          };
        },
});

std::optional<std::string> text_member(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A second launch focuses the running instance instead of starting another.
class SingleInstancePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "single-instance"; }
  // Unchecked for the shell's dynamic type, as enable_single_instance is (desktop_shell.h).
  __attribute__((no_sanitize("vptr"))) void attach(DesktopShell& shell) override { shell.enable_single_instance(); }
};

// The desktop's message dialog: a page's yes-or-no question, answered with the pressed button's label.
class DialogPlugin final : public Plugin {
 public:
  explicit DialogPlugin(AppHandle& app) : app_(app) {}
  std::string_view name() const override { return "dialog"; }
  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view label) override {
    if (command != "message") return Plugin::invoke(command, args, label);
    auto message = text_member(args, "message");
    if (!message) return ipc::fail("plugin:dialog|message needs a \"message\" text");
    MessageRequest request;
    request.message = *message;
    request.title = text_member(args, "title").value_or("");
    request.kind = text_member(args, "kind").value_or("info");
    request.ok_label = text_member(args, "okLabel").value_or("Ok");
    request.cancel_label = text_member(args, "cancelLabel").value_or("");
    if (request.ok_label.empty()) request.ok_label = "Ok";
    return app_.desktop()->show_message(request);
  }

 private:
  AppHandle& app_;
};

// The global shortcuts: the back end registers its own (dictation's fallback shortcut), with a
// handler of its own; a page has no key handler here, so it may only let go of every grab.
class GlobalShortcutPlugin final : public Plugin {
 public:
  explicit GlobalShortcutPlugin(AppHandle& app) : app_(app) {}
  std::string_view name() const override { return "global-shortcut"; }
  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view label) override {
    if (command != "unregister_all") return Plugin::invoke(command, args, label);
    if (auto done = unregister_all_global_shortcuts(app_); !done) return ipc::fail(done.error());
    return nullptr;
  }

 private:
  AppHandle& app_;
};

// A group of the shell with no command the pages call.
class EmptyGroup final : public Plugin {
 public:
  explicit EmptyGroup(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }

 private:
  std::string_view name_;
};

class StorePlugin final : public Plugin {
 public:
  explicit StorePlugin(std::shared_ptr<Stores> stores) : stores_(std::move(stores)) {}
  std::string_view name() const override { return "store"; }

  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view label) override {
    const std::string prefix = "plugin:store|" + std::string(command);
    auto path = text_member(args, "path");
    if (!path) return ipc::fail(prefix + " needs a \"path\" text");
    auto store = stores_->open(*path);
    if (!store) return ipc::fail(store.error());
    Store& s = **store;
    auto saved = [](std::expected<void, std::string> r) -> ipc::Reply {
      if (!r) return ipc::fail(r.error());
      return nullptr;
    };
    if (command == "load" || command == "get_store") return s.path().filename().string();
    if (command == "save") return nullptr;
    if (command == "reload") {
      s.reload();
      return nullptr;
    }
    if (command == "entries") return s.entries();
    if (command == "keys") return s.keys();
    if (command == "length") return s.keys().size();
    if (command == "values") {
      nlohmann::json out = nlohmann::json::array();
      const nlohmann::json entries = s.entries();
      for (const auto& [key, value] : entries.items()) out.push_back(value);
      return out;
    }
    if (command == "clear" || command == "reset") return saved(s.clear());
    auto key = text_member(args, "key");
    if (!key) return ipc::fail(prefix + " needs a \"key\" text");
    if (command == "get") return s.get(*key).value_or(nullptr);
    if (command == "has") return s.has(*key);
    if (command == "set") {
      auto value = args.find("value");
      return saved(s.set(*key, value == args.end() ? nlohmann::json() : *value));
    }
    if (command == "delete") {
      auto erased = s.erase(*key);
      if (!erased) return ipc::fail(erased.error());
      return *erased;
    }
    return Plugin::invoke(command, args, label);
  }

 private:
  std::shared_ptr<Stores> stores_;
};

class ProcessPlugin final : public Plugin {
 public:
  explicit ProcessPlugin(AppHandle& app) : app_(app) {}
  std::string_view name() const override { return "process"; }
  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view label) override {
    if (command == "exit" || command == "restart") {
      int code = 0;
      if (auto it = args.is_object() ? args.find("code") : args.end(); command == "exit" && it != args.end() && it->is_number_integer()) {
        code = static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, 255));
      }
      if (command == "restart") {
        RESTART_REQUESTED = true;
        if (defer_restart()) return nullptr;
      }
      app_.exit(code);
      return nullptr;
    }
    return Plugin::invoke(command, args, label);
  }

  ~ProcessPlugin() override {
    stop_ = true;
    if (waiter_.joinable()) waiter_.join();
  }

 private:
  // While the restart guard says work is under way (a recording runs or is being stopped and
  // saved), the restart waits for it on a thread of its own; a restart asked for meanwhile joins
  // that wait. True when the restart was put off.
  bool defer_restart() {
    RestartPlan& plan = restart_plan();
    std::lock_guard lock(plan.mutex);
    if (plan.waiting) return true;
    if (!plan.busy || !plan.busy()) return false;
    plan.waiting = true;
    brisel_core::log::info("app_lib::shell", "The restart waits until the recording has stopped and been saved");
    if (waiter_.joinable()) waiter_.join();
    waiter_ = std::thread([this, busy = plan.busy] {
      while (!stop_ && busy()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      {
        std::lock_guard lock(restart_plan().mutex);
        restart_plan().waiting = false;
      }
      if (!stop_) app_.exit(0);
    });
    return true;
  }

  AppHandle& app_;
  std::atomic<bool> stop_{false};
  std::thread waiter_;
};

// Events from the pages: listening happens in the page's bridge; emitting goes through the back
// end, so every window and every back-end listener receives it. The back end's own events are
// not a page's to send.
class EventPlugin final : public Plugin {
 public:
  explicit EventPlugin(AppHandle& app) : app_(app) {}
  std::string_view name() const override { return "event"; }
  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view label) override {
    if (command == "listen" || command == "unlisten") return nullptr;
    if (command == "emit") {
      auto event = text_member(args, "event");
      if (!event) return ipc::fail("plugin:event|emit needs an \"event\" text");
      if (is_back_end_event(*event)) return ipc::fail(back_end_event_refusal(*event));
      auto payload = args.find("payload");
      app_.emit(*event, payload == args.end() ? nlohmann::json() : *payload);
      return nullptr;
    }
    return Plugin::invoke(command, args, label);
  }

 private:
  AppHandle& app_;
};

// The shell's own application queries.
class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view label) override {
    if (command == "version") return context::kVersion;
    if (command == "name") return context::kProductName;
    if (command == "identifier") return context::kIdentifier;
    if (command == "shell_version") return context::kVersion;
    if (command == "supports_multiple_windows") return true;
    return Plugin::invoke(command, args, label);
  }
};

// The per-user folders, by name.
class PathPlugin final : public Plugin {
 public:
  explicit PathPlugin(AppHandle& app) : app_(app) {}
  std::string_view name() const override { return "path"; }
  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view label) override {
    if (command != "resolve_directory") return Plugin::invoke(command, args, label);
    auto directory = text_member(args, "directory");
    if (!directory) return ipc::fail("plugin:path|resolve_directory needs a \"directory\" text");
    std::expected<std::filesystem::path, std::string> folder = std::unexpected("unknown directory " + *directory);
    if (*directory == "AppData" || *directory == "AppLocalData") folder = app_.app_data_dir();
    else if (*directory == "AppConfig") folder = app_.app_config_dir();
    else if (*directory == "AppCache") folder = app_.app_cache_dir();
    else if (*directory == "AppLog" && app_.app_data_dir()) folder = *app_.app_data_dir() / "logs";
    else if (*directory == "Home" && std::getenv("HOME")) folder = std::filesystem::path(std::getenv("HOME"));
    if (!folder) return ipc::fail(folder.error());
    return folder->string();
  }

 private:
  AppHandle& app_;
};

// Handles of shell resources: the pages close the ones they hold; none is kept here.
class ResourcesPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view label) override {
    if (command == "close") return nullptr;
    return Plugin::invoke(command, args, label);
  }
};

}  // namespace

Plugins default_plugins(AppHandle& app, std::shared_ptr<Stores> stores) {
  Plugins plugins;
  plugins.push_back(std::make_unique<SingleInstancePlugin>());
  plugins.push_back(updater::make_plugin(app));
  plugins.push_back(std::make_unique<GlobalShortcutPlugin>(app));
  plugins.push_back(autostart_plugin(Autostart::from_environment()));
  // The notification plugin has no command the pages call: the back end reaches it through the
  // managed state, where the program's start puts the desktop's (startup/run.cpp).
  plugins.push_back(std::make_unique<EmptyGroup>("notification"));
  plugins.push_back(std::make_unique<StorePlugin>(std::move(stores)));
  plugins.push_back(std::make_unique<DialogPlugin>(app));
  plugins.push_back(std::make_unique<ProcessPlugin>(app));
  // The shell's own groups.
  plugins.push_back(std::make_unique<EventPlugin>(app));
  plugins.push_back(std::make_unique<AppPlugin>());
  plugins.push_back(std::make_unique<PathPlugin>(app));
  plugins.push_back(std::make_unique<ResourcesPlugin>());
  plugins.push_back(std::make_unique<EmptyGroup>("menu"));
  plugins.push_back(std::make_unique<EmptyGroup>("tray"));
  return plugins;
}

bool restart_requested() { return RESTART_REQUESTED.load(); }

void set_restart_program(std::optional<std::filesystem::path> program) {
  std::lock_guard lock(restart_plan().mutex);
  restart_plan().program = std::move(program);
}

std::optional<std::filesystem::path> restart_program() {
  std::lock_guard lock(restart_plan().mutex);
  return restart_plan().program;
}

void set_restart_guard(std::function<bool()> busy) {
  std::lock_guard lock(restart_plan().mutex);
  restart_plan().busy = std::move(busy);
}

}  // namespace app_lib::shell
