/*
 * Turns generation requests into single JSON lines for the child process and reads its answer
 * lines back. Requests are assembled by hand, member by member, which fixes the key order and
 * keeps floats in their short form; the JSON library only escapes the strings. Answers go through
 * the strict parser and are then checked member by member, so a missing or mistyped member comes
 * back as an error text. The functions share no state and do no input or output themselves.
 */
#include "llm/builtin.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "text/json_read.h"

namespace brisel_core::llm::builtin {
namespace {

using nlohmann::json;

// A JSON string; bytes that are not UTF-8 become U+FFFD instead of failing the write.
void append_string(std::string& out, std::string_view text) {
  // The dump escapes control characters, so a line feed inside a prompt is written as backslash n
  // and the message stays on one line, as the protocol needs.
  out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The shortest decimal that reads back as the same float, with ".0" when it would read as an
// integer; null where JSON has no number.
void append_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  const std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
  out += digits;
  // An exponent counts as well as a point, because 1e+20 with .0 added would not be a number. So
  // 1.0f prints as 1 and becomes 1.0, while 0.8 and 1e+20 stay as they are.
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Writes its comma first, so the object must already hold a member; request_line has written type
// and prompt by then. The key is copied without escaping and must need none. Integers take the
// last branch.
template <typename T>
void append_key(std::string& out, std::string_view key, const std::optional<T>& value) {
  out += ",\"";
  out += key;
  out += "\":";
  if (!value) {
    out += "null";
  } else if constexpr (std::is_same_v<T, float>) {
    append_float(out, *value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_string(out, *value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // An empty list is written as [], which stays distinct from the null of an absent one.
    out += '[';
    for (std::size_t i = 0; i < value->size(); ++i) {
      if (i) out += ',';
      append_string(out, (*value)[i]);
    }
    out += ']';
  } else {
    out += std::to_string(*value);
  }
}

// The strict reader: a NUL in the line, or anything after the value, makes it unreadable.
std::expected<json, std::string> parse_object(std::string_view line) {
  auto value = text::json_read::parse(line);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("expected a JSON object"));
  return std::move(*value);
}

}  // namespace

std::string request_line(const Request& request) {
  std::string out = R"({"type":"generate","prompt":)";
  append_string(out, request.prompt);
  append_key(out, "max_tokens", request.max_tokens);
  append_key(out, "context_size", request.context_size);
  append_key(out, "model_path", request.model_path);
  append_key(out, "temperature", request.temperature);
  append_key(out, "top_k", request.top_k);
  append_key(out, "top_p", request.top_p);
  append_key(out, "presence_penalty", request.presence_penalty);
  append_key(out, "frequency_penalty", request.frequency_penalty);
  append_key(out, "repeat_penalty", request.repeat_penalty);
  append_key(out, "penalty_last_n", request.penalty_last_n);
  append_key(out, "stop_tokens", request.stop_tokens);
  out += '}';
  return out;
}

std::expected<Response, std::string> parse_response(std::string_view line) {
  auto object = parse_object(line);
  if (!object) return std::unexpected(object.error());
  auto type = object->find("type");
  if (type == object->end()) return std::unexpected(std::string("missing field `type`"));
  if (!type->is_string()) return std::unexpected(std::string("invalid type: `type` is not a string"));
  // A reference into the parsed object, valid only while that object lives unchanged; the lookups
  // below do not modify it.
  const auto& tag = type->get_ref<const std::string&>();
  Response response;
  if (tag == "response") {
    auto text = object->find("text");
    if (text == object->end()) return std::unexpected(std::string("missing field `text`"));
    if (!text->is_string()) return std::unexpected(std::string("invalid type: `text` is not a string"));
    response.text = text->get<std::string>();
    // An absent error and an explicit null both leave the field empty. An error text does not
    // change the type, which stays Response, so a caller has to look at error before taking text
    // as a success.
    if (auto error = object->find("error"); error != object->end() && !error->is_null()) {
      if (!error->is_string()) return std::unexpected(std::string("invalid type: `error` is not a string or null"));
      response.error = error->get<std::string>();
    }
    return response;
  }
  if (tag == "error") {
    auto message = object->find("message");
    if (message == object->end()) return std::unexpected(std::string("missing field `message`"));
    if (!message->is_string()) return std::unexpected(std::string("invalid type: `message` is not a string"));
    response.type = Response::Type::Error;
    response.message = message->get<std::string>();
    return response;
  }
  return std::unexpected("unknown variant `" + tag + "`, expected `response` or `error`");
}

// Members besides type are ignored. Both failure texts quote the received line in full, without
// the parser's own reason.
std::expected<void, std::string> check_pong(std::string_view line) {
  auto value = text::json_read::parse(line);
  if (!value) return std::unexpected("Failed to parse ping response: " + std::string(line));
  if (value->is_object()) {
    auto type = value->find("type");
    if (type != value->end() && type->is_string() && type->get_ref<const std::string&>() == "pong") return {};
  }
  return std::unexpected("Unexpected ping response: " + std::string(line));
}

}  // namespace brisel_core::llm::builtin
