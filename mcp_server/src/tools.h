// The three tools brisel-mcp offers: their fixed table (names, descriptions, input schemas), the
// reading of their arguments, and what each does with the local API. A tool's failure is one
// sentence in its result; only malformed arguments and unknown tools are protocol errors.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api_client.h"

namespace brisel_mcp::tools {

struct ListMeetingsParams {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

struct GetMeetingParams {
  std::string meeting_id;
  std::vector<std::string> include{"summary"};
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

// A text, or an error text (isError true).
struct ToolResult {
  std::string text;
  bool is_error = false;
};

// The CallToolResult of a tool: one text item, the error flag, nothing structured.
nlohmann::json to_json(const ToolResult& result);

// The answer of tools/list: the tools in ascending name order.
nlohmann::json list();

// A protocol error of tools/call (JSON-RPC code and message).
struct CallError {
  int code;
  std::string message;
};

// Reads the arguments of tool `name` (an absent object reads as {}) and returns the call to run,
// or the protocol error: -32602 "tool not found", or -32602 "failed to deserialize parameters: ..."
std::expected<std::function<ToolResult()>, CallError> prepare(const Brisel& api, const std::string& name, const nlohmann::json* arguments);

ToolResult check_connection(const Brisel& api);
ToolResult list_meetings(const Brisel& api, const ListMeetingsParams& params);
ToolResult get_meeting(const Brisel& api, const GetMeetingParams& params);

}  // namespace brisel_mcp::tools
