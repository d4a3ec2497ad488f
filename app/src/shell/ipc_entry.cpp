/*
 * Turns request texts from pages into plugin calls or commands. A request is either handled on the
 * spot or posted to the intake strand; both ways lead through the same routing step, which checks
 * the nesting, parses, builds the request and picks the target. A ticket keeps each queued request
 * counted, and while the count is above zero new requests queue too, which preserves their order.
 * Refusals are answered through the responder like any other result.
 */
#include "shell/ipc_entry.h"

#include <glib.h>

#include <nlohmann/json.hpp>

#include <utility>

#include "ipc/dispatcher.h"

namespace app_lib::shell {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// GLib allocates the decoded buffer, so the bytes are copied into the vector and the buffer goes
// back through g_free.
std::vector<unsigned char> decode_base64(const std::string& text) {
  gsize length = 0;
  guchar* decoded = g_base64_decode(text.c_str(), &length);
  std::vector<unsigned char> bytes(decoded, decoded + length);
  g_free(decoded);
  return bytes;
}

}  // namespace

// A single pass without recursion, so hostile depth costs no stack. With limit 2, "[[1]]" passes,
// while "[[[1]]]" returns true at its third bracket. It does not validate: mismatched brackets are
// left to the parser.
bool json_nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so the quote in \" does not end the string. A backslash at
      // the very end just ends the loop.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return false;
}

IpcEntry::IpcEntry(AppHandle& app, const ipc::CommandTable& commands, const context::AccessAuthority& access, Plugins plugins)
    : app_(app), commands_(commands), access_(access), plugins_(std::move(plugins)), intake_(app.runtime().make_strand()) {
  // Each plugin gets a strand of its own, so a slow one holds up only its own calls. The map is
  // not changed after construction, so both the main thread and the intake may search it.
  for (const auto& plugin : plugins_) plugin_queues_.emplace(std::string(plugin->name()), app.runtime().make_strand());
}

Plugin* IpcEntry::plugin(std::string_view name) const {
  for (const auto& plugin : plugins_) {
    if (plugin->name() == name) return plugin.get();
  }
  return nullptr;
}

// Counts a request from its intake until it has started; moved along with the request.
class IpcEntry::Ticket {
 public:
  // A null counter makes a ticket that counts nothing, for requests handled in place.
  explicit Ticket(std::atomic<std::size_t>* counter) : counter_(counter) {
    if (counter_) ++*counter_;
  }
  // The source gives up its counter, so however often a ticket is moved, the count drops once,
  // when the last holder is destroyed.
  Ticket(Ticket&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  Ticket& operator=(Ticket&&) = delete;
  ~Ticket() {
    if (counter_) --*counter_;
  }

 private:
  std::atomic<std::size_t>* counter_;
};

void IpcEntry::receive(std::string window_label, bool local_origin, std::string text, ipc::Responder responder) {
  // Refused here, before anything is copied or parsed.
  if (text.size() > kMaxRequestBytes) return responder.respond(ipc::fail("The request is too large (more than 64 MiB)"));
  // A small request with nothing ahead of it is handled here, on the main thread: parsing it costs
  // microseconds, and a synchronous command then answers without a single thread hop.
  if (text.size() <= kInPlaceBytes && in_flight_.load() == 0 && app_.on_main_thread()) {
    return route(window_label, local_origin, text, std::move(responder), Ticket(nullptr), true);
  }
  // Counted before it is posted, so the next call already sees it and queues behind. The closure
  // keeps a bare `this`, so the entry has to outlive its queued work.
  Ticket ticket(&in_flight_);
  intake_->post([this, window_label = std::move(window_label), local_origin, text = std::move(text), responder = std::move(responder),
                 ticket = std::move(ticket)]() mutable {
    route(window_label, local_origin, text, std::move(responder), std::move(ticket), false);
  });
}

// `on_main` tells whether a synchronous command may run right here. The ticket is held by value:
// unless it is moved into the main-thread closure below, the count drops when this returns.
void IpcEntry::route(const std::string& window_label, bool local_origin, const std::string& text, ipc::Responder responder,
                     Ticket ticket, bool on_main) {
  if (json_nesting_exceeds(text, kMaxNesting)) {
    return responder.respond(ipc::fail("Malformed IPC request: JSON nested more than " + std::to_string(kMaxNesting) + " levels deep"));
  }
  // With exceptions switched off, broken JSON gives a discarded value, which is not an object, so
  // the next test catches it too.
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    return responder.respond(ipc::fail("Malformed IPC request: expected a JSON object with a command name"));
  }
  ipc::Request request;
  request.name = std::move(message["cmd"].get_ref<std::string&>());
  request.window_label = window_label;
  // "bytes" wins when both fields are present; if it is not a string, "args" is used, and with
  // neither the body is an empty object.
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
    request.body = decode_base64(bytes->get_ref<const std::string&>());
  } else if (auto args = message.find("args"); args != message.end()) {
    request.body = std::move(*args);
  } else {
    request.body = nlohmann::json::object();
  }

  // A view into request.name, so it must not be used once the request has been moved.
  const std::string_view name = request.name;
  if (name.starts_with(kPluginPrefix)) {
    // Decided before the plugin is looked up, so a page without access gets the same refusal
    // whether or not the plugin exists.
    if (access_.resolve_access(name, window_label, local_origin).empty()) {
      return responder.respond(ipc::fail(context::not_allowed_text(name)));
    }
    const std::string_view rest = name.substr(kPluginPrefix.size());
    // For "plugin:store|get" the rest is "store|get" and the bar is at 5, giving plugin "store"
    // and command "get".
    const std::size_t bar = rest.find('|');
    // A body sent as bytes holds no JSON, so the plugin then gets an empty object.
    auto* args = std::get_if<nlohmann::json>(&request.body);
    nlohmann::json body = args ? std::move(*args) : nlohmann::json::object();
    return call_plugin(rest.substr(0, bar), rest.substr(bar + 1), std::move(body), window_label, std::move(responder));
  }

  const ipc::CommandTable::Entry* entry = commands_.find(name);
  if (!entry) return responder.respond(ipc::fail(ipc::not_found_text(name)));
  if (entry->command->mode == ipc::Mode::Sync && !on_main) {
    // Synchronous commands run on the main thread, in the order their requests arrived: the
    // ticket keeps later requests from overtaking this one until it has run.
    app_.run_on_main([this, request = std::move(request), responder = std::move(responder), ticket = std::move(ticket)]() mutable {
      ipc::dispatch_command(commands_, app_, std::move(request), std::move(responder));
    });
    return;
  }
  // Reached by asynchronous commands from either thread, and by synchronous ones that are already
  // on the main thread.
  ipc::dispatch_command(commands_, app_, std::move(request), std::move(responder));
}

void IpcEntry::call_plugin(std::string_view plugin_name, std::string_view command, nlohmann::json args,
                           std::string window_label, ipc::Responder responder) {
  auto queue = plugin_queues_.find(plugin_name);
  Plugin* target = plugin(plugin_name);
  if (!target || queue == plugin_queues_.end()) {
    return responder.respond(ipc::fail("plugin " + std::string(plugin_name) + " not found"));
  }
  // The command is copied because its view points into the caller's request, which is gone by the
  // time the task runs. The plugin itself stays owned by plugins_.
  queue->second->post([target, command = std::string(command), args = std::move(args), window_label = std::move(window_label),
                       responder = std::move(responder)]() mutable {
    // A plugin that throws is at fault; the page still gets an answer.
    try {
      responder.respond(target->invoke(command, args, window_label));
    } catch (const std::exception& e) {
      responder.respond(ipc::fail("plugin:" + std::string(target->name()) + "|" + command + " failed: " + e.what()));
    }
  });
}

}  // namespace app_lib::shell
