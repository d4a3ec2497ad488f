/*
 * Builds the JSON request bodies for the chat providers and turns their replies into an
 * LlmCompletion in two stages. The parse functions check the shape of the whole reply through the
 * small readers in the unnamed namespace, each of which hands its error text up unchanged. The
 * completion methods then pick the text out of the parsed structs, and can still fail on a
 * well-formed reply that holds none. The last function inspects a failed Ollama reply, so that the
 * caller can drop one member from the body and send it again.
 */
#include "llm/chat_body.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "text/json_read.h"
#include "text/unicode.h"

namespace brisel_core::llm::client {
namespace {

using nlohmann::json;
namespace json_read = text::json_read;

json message(std::string_view role, std::string_view content) {
  return json{{"role", std::string(role)}, {"content", std::string(content)}};
}

// The float as the shortest decimal that reads back as the same 32-bit value (0.2 goes out as 0.2,
// not as the 64-bit widening 0.20000000298023224).
json real32(float value) {
  // The shortest form of a float takes far fewer than 64 characters, which leaves room for the
  // terminator written below.
  char digits[64];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  if (ec != std::errc()) return static_cast<double>(value);
  *end = '\0';
  // to_chars writes no terminator and strtod needs one, hence the '\0' stored at end.
  return std::strtod(digits, nullptr);
}

std::string type_error(const json& value, std::string_view expected) {
  return "invalid type: " + std::string(json_read::kind_of(value)) + ", expected " + std::string(expected);
}

// Reads an optional text member: missing or null is absent, a text is kept, anything else fails.
std::expected<void, std::string> read_optional_text(const json& object, std::string_view key, std::optional<std::string>& out) {
  // When the member is absent or null, out is left untouched, so callers pass an optional that
  // starts empty.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(json_read::invalid_type(key, *it, "a string"));
  out = it->get<std::string>();
  return {};
}

// The required member `key` of `object`, or the reader's error.
std::expected<const json*, std::string> required(const json& object, std::string_view key) {
  // The pointer handed back points into object and owns nothing, so the parsed document must
  // outlive its use.
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(json_read::missing_field(key));
  return &*it;
}

// Checks that `value` is an object without a repeated member among `keys`.
std::expected<void, std::string> record(const json& value, std::string_view name, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::unexpected(type_error(value, "struct " + std::string(name)));
  // Only the listed keys are checked for repeats; other members are ignored, so a service may add
  // new ones without breaking the reading.
  if (auto twice = json_read::duplicated(value, keys)) return std::unexpected(json_read::duplicate_field(*twice));
  return {};
}

std::expected<const json*, std::string> required_list(const json& object, std::string_view key) {
  auto member = required(object, key);
  if (!member) return member;
  if (!(*member)->is_array()) return std::unexpected(json_read::invalid_type(key, **member, "a sequence"));
  return member;
}

std::expected<MessageContent, std::string> read_message(const json& value) {
  if (auto ok = record(value, "MessageContent", {"content", "reasoning", "reasoning_content"}); !ok) return std::unexpected(ok.error());
  MessageContent m;
  // Each pair holds a pointer to a field of m, so the loop fills m in place. The order of the
  // pairs decides which bad member is reported first.
  for (auto [key, field] : {std::pair{"content", &m.content}, std::pair{"reasoning", &m.reasoning},
                            std::pair{"reasoning_content", &m.reasoning_content}}) {
    if (auto ok = read_optional_text(value, key, *field); !ok) return std::unexpected(ok.error());
  }
  return m;
}

std::expected<Choice, std::string> read_choice(const json& value) {
  if (auto ok = record(value, "Choice", {"message"}); !ok) return std::unexpected(ok.error());
  // The message itself is required but its members are not: {"message": {}} reads as a choice with
  // three absent texts, while {} fails.
  auto member = required(value, "message");
  if (!member) return std::unexpected(member.error());
  auto m = read_message(**member);
  if (!m) return std::unexpected(m.error());
  return Choice{std::move(*m)};
}

std::expected<ClaudeChatContent, std::string> read_claude_block(const json& value) {
  if (auto ok = record(value, "ClaudeChatContent", {"type", "text"}); !ok) return std::unexpected(ok.error());
  auto type = required(value, "type");
  if (!type) return std::unexpected(type.error());
  if (!(*type)->is_string()) return std::unexpected(json_read::invalid_type("type", **type, "a string"));
  // Any string passes as the type, and text may be absent, so blocks of other kinds, such as
  // "thinking", do not make the reply unreadable.
  ClaudeChatContent block{.type = (*type)->get<std::string>(), .text = std::nullopt};
  if (auto ok = read_optional_text(value, "text", block.text); !ok) return std::unexpected(ok.error());
  return block;
}

bool blank(const std::optional<std::string>& s) { return !s || text::trim_unicode_space(*s).empty(); }

// Accepting null and non-objects lets lookups be chained: a missing "error" simply gives null for
// the members sought inside it.
const json* member(const json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

bool names_the_switch(const json* value) {
  return value && value->is_string() && text::ascii_lower(value->get_ref<const std::string&>()) == "reasoning_effort";
}

bool mentions_the_switch(const json* value) {
  if (!value || !value->is_string()) return false;
  const std::string text = text::ascii_lower(value->get_ref<const std::string&>());
  auto has = [&text](std::string_view part) { return text.find(part) != std::string::npos; };
  // The second form needs all its parts. For example, 'think value "none" is not supported'
  // matches, while "model not supported" does not.
  return has("reasoning_effort") || (has("think value") && has("none") && (has("not supported") || has("invalid")));
}

}  // namespace

json build_openai_compat_chat_body(LLMProvider provider, std::string_view model, std::string_view system_prompt,
                                   std::string_view user_prompt, std::optional<std::uint32_t> max_tokens,
                                   std::optional<float> temperature, std::optional<float> top_p) {
  json body = json::object();
  body["model"] = std::string(model);
  body["messages"] = json::array({message("system", system_prompt), message("user", user_prompt)});
  // Values that were not given are left out rather than sent as null.
  if (provider == LLMProvider::CustomOpenAI) {
    if (max_tokens) body["max_tokens"] = *max_tokens;
    if (temperature) body["temperature"] = real32(*temperature);
    if (top_p) body["top_p"] = real32(*top_p);
  }
  // run_call erases this same key from the body when the server refuses it, so the two spellings
  // must stay equal.
  if (provider == LLMProvider::Ollama) body["reasoning_effort"] = "none";
  return body;
}

json build_claude_chat_body(std::string_view model, std::string_view system_prompt, std::string_view user_prompt) {
  // The system prompt is a top-level member here, not a message with a role as in the
  // OpenAI-compatible body.
  return json{{"model", std::string(model)},
              {"max_tokens", kClaudeMaxTokens},
              {"system", std::string(system_prompt)},
              {"messages", json::array({message("user", user_prompt)})}};
}

std::expected<ChatResponse, std::string> ChatResponse::parse(std::string_view body) {
  auto doc = json_read::parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (auto ok = record(*doc, "ChatResponse", {"choices"}); !ok) return std::unexpected(ok.error());
  auto choices = required_list(*doc, "choices");
  if (!choices) return std::unexpected(choices.error());
  ChatResponse response;
  for (const auto& value : **choices) {
    // One malformed choice fails the whole reply, even when the first choice is good.
    auto choice = read_choice(value);
    if (!choice) return std::unexpected(choice.error());
    response.choices.push_back(std::move(*choice));
  }
  return response;
}

std::expected<LlmCompletion, std::string> ChatResponse::completion() const {
  // An empty "choices" list passes parse and fails only here, so complete_chat reports it as
  // Failed and not as Unreadable.
  if (choices.empty()) return std::unexpected(std::string("No content in LLM response"));
  const MessageContent& m = choices.front().message;
  // value_or returns a temporary string; the result is copied out within the same expression,
  // while that temporary still exists.
  return LlmCompletion{.text = std::string(text::trim_unicode_space(m.content.value_or(""))),
                       .had_reasoning = !blank(m.reasoning) || !blank(m.reasoning_content)};
}

std::expected<ClaudeChatResponse, std::string> ClaudeChatResponse::parse(std::string_view body) {
  auto doc = json_read::parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (auto ok = record(*doc, "ClaudeChatResponse", {"content"}); !ok) return std::unexpected(ok.error());
  auto content = required_list(*doc, "content");
  if (!content) return std::unexpected(content.error());
  ClaudeChatResponse response;
  for (const auto& value : **content) {
    auto block = read_claude_block(value);
    if (!block) return std::unexpected(block.error());
    response.content.push_back(std::move(*block));
  }
  return response;
}

std::expected<LlmCompletion, std::string> ClaudeChatResponse::completion() const {
  // Only the first "text" block counts: if it has no text, later ones are not tried. A "thinking"
  // block followed by a "text" block holding " Hi " gives "Hi" with had_reasoning set.
  auto first_text = std::find_if(content.begin(), content.end(), [](const ClaudeChatContent& b) { return b.type == "text"; });
  if (first_text == content.end() || !first_text->text) return std::unexpected(std::string("No text content in LLM response"));
  const bool thinking = std::any_of(content.begin(), content.end(), [](const ClaudeChatContent& b) {
    return b.type == "thinking" || b.type == "redacted_thinking";
  });
  return LlmCompletion{.text = std::string(text::trim_unicode_space(*first_text->text)), .had_reasoning = thinking};
}

bool ollama_rejects_reasoning_effort(int status, std::string_view body) {
  if (status != 400 && status != 422) return false;
  json doc;
  try {
    // A body that is not JSON, including the caller's own "Failed to read LLM error response body"
    // text, counts as no refusal, so no retry follows.
    doc = json::parse(body);
  } catch (const json::exception&) {
    return false;
  }
  const json* error = member(&doc, "error");
  // A member that names the parameter must equal the key apart from ASCII case; free text is
  // searched for it only afterwards.
  for (const json* named : {member(&doc, "param"), member(&doc, "field"), member(error, "param"), member(error, "field")}) {
    if (names_the_switch(named)) return true;
  }
  // The document and "error" are tried as strings themselves, which covers {"error": "..."} as
  // well as {"error": {"message": "..."}}. Values that are not strings are skipped.
  for (const json* said : {static_cast<const json*>(&doc), error, member(&doc, "message"), member(error, "message")}) {
    if (mentions_the_switch(said)) return true;
  }
  return false;
}

}  // namespace brisel_core::llm::client
