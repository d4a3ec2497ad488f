/*
 * Carries two page commands to the updater and turns its results into JSON answers. A check leaves
 * the release it found in a slot guarded by a mutex, and an install works on a copy from that
 * slot, so a check has to find something first. The network and disk work runs without the lock,
 * which covers just the moments when the slot is read or written.
 */
#include "updater/plugin.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>

#include "context/app_config.h"
#include "log/log.h"
#include "shell/app_handle.h"
#include "shell/plugins.h"
#include "updater/updater.h"

namespace app_lib::updater {
namespace {

namespace log = brisel_core::log;

class UpdaterPlugin final : public shell::Plugin {
 public:
  explicit UpdaterPlugin(shell::AppHandle& app) : app_(app) {}
  std::string_view name() const override { return "updater"; }

  ipc::Reply invoke(std::string_view command, const nlohmann::json& args, std::string_view label) override {
    if (command == "check") return check();
    if (command == "download_and_install") return download_and_install();
    return Plugin::invoke(command, args, label);
  }

 private:
  // Looked up anew for each command, so an UpdaterSeams registered later still takes effect.
  UpdaterSeams seams() {
    auto registered = app_.state().get<UpdaterSeams>();
    return registered ? *registered : UpdaterSeams::from_build();
  }

  ipc::Reply check() {
    const UpdaterSeams s = seams();
    // A build without a feed address or key has no updates to look for.
    if (!s.configured()) return nullptr;
    auto found = updater::check(s, context::kVersion);
    if (!found) {
      log::warn(kLogTarget, "Update check failed: {}", found.error());
      return ipc::fail(found.error());
    }
    std::lock_guard lock(mutex_);
    // A failed check has returned above and leaves the earlier release in place; a check that
    // finds nothing newer stores none here and so clears it.
    kept_ = *found;
    if (!kept_) return nullptr;
    nlohmann::json answer = {{"currentVersion", context::kVersion}, {"version", kept_->version}};
    // An absent date or body goes out as null, so both keys are present either way.
    answer["date"] = kept_->date ? nlohmann::json(*kept_->date) : nlohmann::json();
    answer["body"] = kept_->notes ? nlohmann::json(*kept_->notes) : nlohmann::json();
    return answer;
  }

  ipc::Reply download_and_install() {
    std::optional<Release> release;
    {
      std::lock_guard lock(mutex_);
      // Copied so that the lock is free during the download; a check may replace kept_ meanwhile
      // without changing the release being installed.
      release = kept_;
    }
    if (!release) return ipc::fail("No update is ready to install; check for updates first");
    auto installed = updater::download_and_install(seams(), *release, [this](const Progress& p) {
      nlohmann::json payload;
      switch (p.kind) {
        case Progress::Kind::Started:
          payload = {{"event", "Started"}, {"data", {{"contentLength", p.content_length ? nlohmann::json(*p.content_length) : nlohmann::json()}}}};
          break;
        case Progress::Kind::Progress:
          payload = {{"event", "Progress"}, {"data", {{"chunkLength", p.chunk_length}}}};
          break;
        case Progress::Kind::Finished:
          payload = {{"event", "Finished"}};
          break;
      }
      app_.emit(kProgressEvent, payload);
    });
    if (!installed) {
      log::error(kLogTarget, "Update failed: {}", installed.error());
      return ipc::fail(installed.error());
    }
    // A failed install has returned above with kept_ intact, so it can be tried again without
    // another check.
    shell::set_restart_program(*installed);
    std::lock_guard lock(mutex_);
    kept_.reset();
    return nullptr;
  }

  shell::AppHandle& app_;
  std::mutex mutex_;
  std::optional<Release> kept_;
};

}  // namespace

std::unique_ptr<shell::Plugin> make_plugin(shell::AppHandle& app) { return std::make_unique<UpdaterPlugin>(app); }

}  // namespace app_lib::updater
