/*
 * Words the refusals a page gets for arguments that cannot be read, and finds each argument in the
 * request body. Args::required and Args::optional call lookup first, then decode what it points
 * to; a decoding failure goes through invalid, which adds the key and command name.
 */
#include "ipc/command.h"

namespace app_lib::ipc {
namespace detail {

std::string describe_found(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string: {
      // A page may send anything; keep the message short whatever it sent.
      constexpr std::size_t kShown = 64;
      const auto& text = value.get_ref<const std::string&>();
      // With 63 ASCII letters before a two-byte character, the cut at 64 splits it; the loop below
      // drops one byte and leaves 63.
      std::string shown = text.substr(0, kShown);
      // Do not cut inside a UTF-8 sequence.
      while (shown.size() < text.size() && !shown.empty() && (static_cast<unsigned char>(text[shown.size()]) & 0xC0) == 0x80) shown.pop_back();
      // The replace handler keeps dump from throwing when the text is not valid UTF-8.
      const std::string quoted = nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return "string " + quoted + (shown.size() < text.size() ? "…" : "");
    }
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: break;
  }
  return "value";
}

std::string strip_json_prefix(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace detail

std::expected<const nlohmann::json*, std::string> Args::lookup(std::string_view key) const {
  // A byte body has no keys, so even an optional argument fails here instead of counting as
  // absent.
  if (std::holds_alternative<std::vector<unsigned char>>(request_.body)) {
    return std::unexpected(invalid(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                                            " but the IPC call used a bytes payload"));
  }
  const auto& body = std::get<nlohmann::json>(request_.body);
  // A body that is not an object counts as lacking the key: required refuses it, optional yields
  // empty.
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  // The pointer leads into the request's own body and must not outlive it.
  return it == body.end() ? nullptr : &*it;
}

std::string Args::invalid(std::string_view key, const std::string& cause) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + cause;
}

std::string Args::unmanaged(const std::type_info& type) const {
  return "state `" + shell::ManagedState::readable_name(type) + "` for command `" + std::string(command_) + "` is not managed: it is not available yet";
}

}  // namespace app_lib::ipc
