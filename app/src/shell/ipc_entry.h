// Where the pages' requests enter the back end: each is size-checked, parsed off the main
// thread, checked against the access table when it names a plugin command, and handed to its
// plugin or to the command dispatcher. Knows nothing of GTK, so tests drive it directly.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "context/access_table.h"
#include "ipc/command_table.h"
#include "shell/app_handle.h"
#include "shell/plugin.h"

namespace app_lib::shell {

class IpcEntry {
 public:
  // A request larger than this is refused unread.
  static constexpr std::size_t kMaxRequestBytes = 64 * 1024 * 1024;
  // JSON nested deeper than this is refused before it is parsed.
  static constexpr int kMaxNesting = 128;
  // Requests up to this size are parsed on the calling (main) thread when none is queued ahead.
  static constexpr std::size_t kInPlaceBytes = 64 * 1024;

  IpcEntry(AppHandle& app, const ipc::CommandTable& commands, const context::AccessAuthority& access, Plugins plugins);

  // Takes one request as a page sent it: JSON text {"cmd": name, "args": value} or
  // {"cmd": name, "bytes": base64}. Returns at once. Requests are started in the order received:
  // large ones, and any that arrive behind them, are parsed one at a time away from the main
  // thread. Synchronous commands run on the main thread, asynchronous ones on the blocking pool,
  // and each plugin's calls in order on a queue of that plugin's own.
  void receive(std::string window_label, bool local_origin, std::string text, ipc::Responder responder);

  // The registered plugin of that name, or null.
  Plugin* plugin(std::string_view name) const;
  const Plugins& plugins() const { return plugins_; }

 private:
  class Ticket;
  void route(const std::string& window_label, bool local_origin, const std::string& text, ipc::Responder responder, Ticket ticket,
             bool on_main);
  void call_plugin(std::string_view plugin_name, std::string_view command, nlohmann::json args,
                   std::string window_label, ipc::Responder responder);

  AppHandle& app_;
  const ipc::CommandTable& commands_;
  const context::AccessAuthority& access_;
  Plugins plugins_;
  std::map<std::string, std::shared_ptr<Strand>, std::less<>> plugin_queues_;
  std::shared_ptr<Strand> intake_;
  // Requests taken but not yet started; while any are, new ones queue behind them.
  std::atomic<std::size_t> in_flight_{0};
};

// Whether JSON text nests arrays and objects deeper than `limit`; strings are skipped.
bool json_nesting_exceeds(std::string_view text, int limit);

}  // namespace app_lib::shell
