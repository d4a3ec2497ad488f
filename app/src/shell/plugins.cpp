#include "shell/plugins.h"

#include <nlohmann/json.hpp>

#include "context/app_config.h"
#include "shell/desktop_shell.h"

namespace app_lib::shell {
namespace {

// A second launch focuses the running instance instead of starting another.
class SingleInstancePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "single-instance"; }
  void attach(DesktopShell& shell) override { shell.enable_single_instance(); }
};

// A plugin whose commands come with the area that fills it in; until then each answers that it
// is not available.
class PendingPlugin final : public Plugin {
 public:
  explicit PendingPlugin(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  ipc::Reply invoke(std::string_view command, const nlohmann::json&, std::string_view) override {
    return ipc::fail("plugin:" + std::string(name_) + "|" + std::string(command) + " is not available in this version yet");
  }

 private:
  std::string_view name_;
};

class StorePlugin final : public Plugin {
 public:
  explicit StorePlugin(std::shared_ptr<Stores> stores) : stores_(std::move(stores)) {}
  std::string_view name() const override { return "store"; }

  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view) override {
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
      return ipc::fail("plugin:store|" + std::string(command) + " needs a \"path\" text");
    }
    auto store = stores_->open(args["path"].get<std::string>());
    if (!store) return ipc::fail(store.error());
    Store& s = **store;
    auto key = [&]() -> std::optional<std::string> {
      if (auto it = args.find("key"); it != args.end() && it->is_string()) return it->get<std::string>();
      return std::nullopt;
    };
    auto saved = [](std::expected<void, std::string> r) -> ipc::Reply {
      if (!r) return ipc::fail(r.error());
      return nullptr;
    };
    if (command == "load" || command == "save") return nullptr;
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
      for (const auto& value : entries) out.push_back(value);
      return out;
    }
    if (command == "clear" || command == "reset") return saved(s.clear());
    auto k = key();
    if (!k) return ipc::fail("plugin:store|" + std::string(command) + " needs a \"key\" text");
    if (command == "get") return s.get(*k).value_or(nullptr);
    if (command == "has") return s.has(*k);
    if (command == "set") return saved(s.set(*k, args.value("value", nlohmann::json())));
    if (command == "delete") {
      auto erased = s.erase(*k);
      if (!erased) return ipc::fail(erased.error());
      return *erased;
    }
    return Plugin::invoke(command, args, "");
  }

 private:
  std::shared_ptr<Stores> stores_;
};

class ProcessPlugin final : public Plugin {
 public:
  explicit ProcessPlugin(AppHandle& app) : app_(app) {}
  std::string_view name() const override { return "process"; }
  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view label) override {
    if (command == "exit") {
      const int code = args.is_object() && args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
      if (auto* windows = app_.windows()) windows->exit(code);
      return nullptr;
    }
    return Plugin::invoke(command, args, label);
  }

 private:
  AppHandle& app_;
};

// Events from the pages: listening happens in the page's bridge; emitting goes through the back
// end, so every window and every back-end listener receives it.
class EventPlugin final : public Plugin {
 public:
  explicit EventPlugin(AppHandle& app) : app_(app) {}
  std::string_view name() const override { return "event"; }
  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view label) override {
    if (command == "listen" || command == "unlisten") return nullptr;
    if (command == "emit") {
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
        return ipc::fail("plugin:event|emit needs an \"event\" text");
      }
      app_.emit(args["event"].get<std::string>(), args.value("payload", nlohmann::json()));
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
    return Plugin::invoke(command, args, label);
  }
};

}  // namespace

Plugins default_plugins(AppHandle& app, std::shared_ptr<Stores> stores) {
  Plugins plugins;
  plugins.push_back(std::make_unique<SingleInstancePlugin>());
  plugins.push_back(std::make_unique<PendingPlugin>("updater"));
  plugins.push_back(std::make_unique<PendingPlugin>("global-shortcut"));
  plugins.push_back(std::make_unique<PendingPlugin>("autostart"));
  plugins.push_back(std::make_unique<PendingPlugin>("notification"));
  plugins.push_back(std::make_unique<StorePlugin>(std::move(stores)));
  plugins.push_back(std::make_unique<PendingPlugin>("dialog"));
  plugins.push_back(std::make_unique<ProcessPlugin>(app));
  plugins.push_back(std::make_unique<EventPlugin>(app));
  plugins.push_back(std::make_unique<AppPlugin>());
  return plugins;
}

}  // namespace app_lib::shell
