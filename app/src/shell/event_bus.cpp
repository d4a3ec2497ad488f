#include "shell/event_bus.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "log/log.h"

namespace app_lib::shell {

namespace {

// The text emit_text hands the pages in place of the payload's own serialisation, for the one
// emit it wraps on this thread (handlers that emit again see none).
thread_local const std::string* OWN_TEXT = nullptr;

}  // namespace

void emit_text(EventBus& bus, std::string_view name, const std::string& payload_json) {
  const nlohmann::json payload = nlohmann::json::parse(payload_json);
  OWN_TEXT = &payload_json;
  try {
    bus.emit(name, payload);
  } catch (...) {
    OWN_TEXT = nullptr;
    throw;
  }
  OWN_TEXT = nullptr;
}

std::uint64_t EventBus::listen(std::string name, Handler handler) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  listeners_.push_back({id, std::move(name), std::move(handler)});
  return id;
}

void EventBus::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

void EventBus::emit(std::string_view name, const nlohmann::json& payload) { deliver(name, payload, true); }

void EventBus::emit_to_listeners(std::string_view name, const nlohmann::json& payload) { deliver(name, payload, false); }

void EventBus::deliver(std::string_view name, const nlohmann::json& payload, bool to_pages) {
  const std::string* own_text = std::exchange(OWN_TEXT, nullptr);
  PageSink sink;
  std::vector<Handler> handlers;
  {
    // Handlers run outside the lock so that they may listen, unlisten or emit themselves.
    std::lock_guard lock(mutex_);
    if (to_pages) sink = page_sink_;
    for (const auto& l : listeners_) {
      if (l.name == name) handlers.push_back(l.handler);
    }
  }
  if (sink) sink(name, own_text ? *own_text : payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  for (const auto& handler : handlers) {
    try {
      handler(payload);
    } catch (const std::exception& e) {
      brisel_core::log::error("app_lib::shell::event_bus", "A listener of \"{}\" failed: {}", name, e.what());
    }
  }
}

void EventBus::set_page_sink(PageSink sink) {
  std::lock_guard lock(mutex_);
  page_sink_ = std::move(sink);
}

}  // namespace app_lib::shell
