// Events from the back end: one emit reaches every window's page and every back-end listener.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::shell {

class EventBus {
 public:
  using Handler = std::function<void(const nlohmann::json& payload)>;
  // Delivers one event to the pages; given the name and the payload already serialised.
  using PageSink = std::function<void(std::string_view name, const std::string& payload_json)>;

  // Calls `handler` on the emitting thread for every later event named `name`; returns its id.
  std::uint64_t listen(std::string name, Handler handler);
  void unlisten(std::uint64_t id);

  // Sends the event to the pages (when a page sink is installed) and to the listeners.
  void emit(std::string_view name, const nlohmann::json& payload);
  // Sends the event to the back-end listeners only: the shell's own news, never seen by a page.
  void emit_to_listeners(std::string_view name, const nlohmann::json& payload);

  // Installed by the desktop shell once its windows exist.
  void set_page_sink(PageSink sink);

  // The back-end event the shell sends when a window's page has finished loading (its scripts
  // have run and registered their listeners), with the payload {"label": <window label>}.
  static constexpr std::string_view kPageLoaded = "shell:page-loaded";

 private:
  void deliver(std::string_view name, const nlohmann::json& payload, bool to_pages);

  struct Listener {
    std::uint64_t id;
    std::string name;
    Handler handler;
  };
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<Listener> listeners_;
  PageSink page_sink_;
};

// An event whose payload text is owned by the sender: for a payload whose key order is part of
// its form, which a JSON value (keys sorted) would not keep. As EventBus::emit: the pages get
// `payload_json` exactly as it is; the back-end listeners get its parsed value. Throws what
// parsing throws when the text is not JSON.
void emit_text(EventBus& bus, std::string_view name, const std::string& payload_json);

}  // namespace app_lib::shell
