/*
 * Describes the tools offered to the assistant and runs them against the local API. A call has two
 * stages: prepare checks the name and arguments and returns a closure, and running the closure
 * makes the HTTP requests. A bad call therefore comes back as a CallError before any request,
 * whereas a failure during the run becomes a ToolResult marked as an error. The closures own their
 * parameters but hold the Brisel client by reference, so it must outlive them.
 */
#include "tools.h"

#include <algorithm>
#include <limits>

namespace brisel_mcp::tools {
namespace {

using json = nlohmann::json;

constexpr auto kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";
// Transcript pages: 50 lines unless asked, never more than 200.
constexpr std::int64_t kDefaultTranscriptLimit = 50;
constexpr std::int64_t kMaxTranscriptLimit = 200;

// Null is both an allowed type and the default, in step with read_int64, which treats null and
// absence alike.
json nullable_int64(const char* description) {
  return json{{"type", json::array({"integer", "null"})}, {"format", "int64"}, {"default", nullptr}, {"description", description}};
}

json list_meetings_schema() {
  return json{{"$schema", kSchemaDialect},
              {"type", "object"},
              {"properties",
               {{"limit", nullable_int64("Maximum number of meetings to return. Defaults to 50.")},
                {"offset", nullable_int64("Number of meetings to skip. Defaults to 0.")}}}};
}

json get_meeting_schema() {
  return json{
      {"$schema", kSchemaDialect},
      {"type", "object"},
      {"properties",
       {{"meeting_id", {{"type", "string"}, {"description", "The meeting id."}}},
        {"include",
         {{"type", "array"},
          {"items", {{"type", "string"}}},
          {"default", json::array({"summary"})},
          {"description",
           "Which extra parts to include beyond the meeting's metadata (which is always\nreturned): \"summary\", \"transcript\". "
           "Defaults to [\"summary\"]. Add \"transcript\" only\nwhen you need the raw transcript text -- it can be long and is "
           "paginated via\n`limit`/`offset` below."}}},
        {"limit", nullable_int64("Maximum number of transcript segments to return, if \"transcript\" is included.\nDefaults to 50, "
                                 "capped at 200.")},
        {"offset", nullable_int64("Number of transcript segments to skip, if \"transcript\" is included. Defaults to 0.")}}},
      {"required", json::array({"meeting_id"})}};
}

// How a JSON value is named when it has the wrong type.
std::string describe(const json& value) {
  // Scalars are shown with their value, containers only by kind, so a large argument is not copied
  // into the error text: 2.5 becomes "floating point `2.5`", [1, 2] just "sequence".
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// A limit of "ten" gives: invalid type: string "ten", expected i64.
std::string invalid_type(const json& value, const char* expected) { return "invalid type: " + describe(value) + ", expected " + expected; }

// An optional signed 64-bit member: absent or null is nothing.
std::expected<std::optional<std::int64_t>, std::string> read_int64(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values, and a plain
  // conversion would wrap those above the signed maximum. The parser stores non-negative integers
  // as unsigned, so 20 is handled here and -5 below, while 9223372036854775808 is refused.
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected("invalid value: " + describe(*it) + ", expected i64");
    }
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  // A floating point number is refused even when it is whole, such as 10.0. Negative integers
  // pass; no range is checked here beyond 64 bits.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::unexpected(invalid_type(*it, "i64"));
}

std::expected<ListMeetingsParams, std::string> read_list_params(const json& args) {
  ListMeetingsParams params;
  auto limit = read_int64(args, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto offset = read_int64(args, "offset");
  if (!offset) return std::unexpected(offset.error());
  params.limit = *limit;
  params.offset = *offset;
  return params;
}

std::expected<GetMeetingParams, std::string> read_get_params(const json& args) {
  GetMeetingParams params;
  auto id = args.find("meeting_id");
  if (id == args.end()) return std::unexpected(std::string("missing field `meeting_id`"));
  if (!id->is_string()) return std::unexpected(invalid_type(*id, "a string"));
  params.meeting_id = id->get<std::string>();
  if (auto include = args.find("include"); include != args.end()) {
    // Unlike limit and offset, an explicit null is refused here; only leaving the member out keeps
    // the default.
    if (!include->is_array()) return std::unexpected(invalid_type(*include, "a sequence"));
    // A given list replaces the default instead of adding to it: ["transcript"] brings no summary,
    // and [] brings metadata alone. Other names are accepted and have no effect, since get_meeting
    // looks only for the two it knows.
    params.include.clear();
    for (const auto& item : *include) {
      if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
      params.include.push_back(item.get<std::string>());
    }
  }
  auto limit = read_int64(args, "limit");
  if (!limit) return std::unexpected(limit.error());
  auto offset = read_int64(args, "offset");
  if (!offset) return std::unexpected(offset.error());
  params.limit = *limit;
  params.offset = *offset;
  return params;
}

ToolResult failed(std::string text) { return {std::move(text), true}; }

bool includes(const std::vector<std::string>& list, const char* part) { return std::find(list.begin(), list.end(), part) != list.end(); }

}  // namespace

// The isError member is written for successes too, and error text travels in the same content item
// as a normal answer.
json to_json(const ToolResult& result) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", result.text}}})}, {"isError", result.is_error}};
}

// Nothing ties this list to the code: a tool added or renamed here needs the same change in
// prepare, and a schema change needs one in the matching reader.
json list() {
  json tools = json::array();
  tools.push_back({{"name", "check_connection"},
                   {"description", "Check whether the Brisel local API is reachable."},
                   {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}});
  tools.push_back({{"name", "get_meeting"},
                   {"description",
                    "Get a meeting by id. Always returns metadata; pass `include` to also get its \"summary\" and/or \"transcript\" in the "
                    "same call. `include` defaults to [\"summary\"]."},
                   {"inputSchema", get_meeting_schema()}});
  tools.push_back(
      {{"name", "list_meetings"}, {"description", "List meetings, newest first."}, {"inputSchema", list_meetings_schema()}});
  return json{{"tools", std::move(tools)}};
}

std::expected<std::function<ToolResult()>, CallError> prepare(const Brisel& api, const std::string& name, const json* arguments) {
  static const json kEmpty = json::object();
  // Absent and null arguments both count as an empty object, so list_meetings runs without
  // arguments while get_meeting reports its missing meeting_id.
  const json& args = arguments && !arguments->is_null() ? *arguments : kEmpty;
  auto bad = [](const std::string& reason) { return std::unexpected(CallError{-32602, "failed to deserialize parameters: " + reason}); };
  // The name is checked before the arguments, so an unknown tool is reported as such whatever came
  // with it.
  if (name != "check_connection" && name != "list_meetings" && name != "get_meeting") {
    return std::unexpected(CallError{-32602, "tool not found"});
  }
  if (!args.is_object()) return bad(invalid_type(args, "a map"));
  if (name == "check_connection") return [&api] { return check_connection(api); };
  if (name == "list_meetings") {
    auto params = read_list_params(args);
    if (!params) return bad(params.error());
    return [&api, p = *params] { return list_meetings(api, p); };
  }
  auto params = read_get_params(args);
  if (!params) return bad(params.error());
  // The parameters move into the closure because `arguments` points into the caller's message,
  // which may be gone when the closure runs.
  return [&api, p = std::move(*params)] { return get_meeting(api, p); };
}

ToolResult check_connection(const Brisel& api) {
  auto body = api.get("/health");
  if (!body) return failed(body.error());
  return {std::move(*body), false};
}

// The API's body is passed on as text without being parsed, unlike in get_meeting, which has to
// combine several answers.
ToolResult list_meetings(const Brisel& api, const ListMeetingsParams& params) {
  // Passed on exactly as given: the API applies its own defaults and caps.
  auto body = api.get("/meetings" + page_query(params.limit, params.offset));
  if (!body) return failed(body.error());
  return {std::move(*body), false};
}

// The requests run one after another, and the first failure discards what was already read: if the
// transcript fails, the result is that error without the metadata. Metadata must come first, so
// that an unknown id fails there and a 404 for the summary can be taken to mean that the meeting
// has none.
ToolResult get_meeting(const Brisel& api, const GetMeetingParams& params) {
  const std::string base = "/meetings/" + encode_path_segment(params.meeting_id);
  json result = json::object();

  auto metadata = api.get(base);
  if (!metadata) return failed(metadata.error());
  auto meeting = parse(*metadata, "meeting metadata");
  if (!meeting) return failed(meeting.error());
  result["meeting"] = std::move(*meeting);

  if (includes(params.include, "summary")) {
    // Uses request rather than get, which would already have turned the 404 into an error
    // sentence.
    auto answer = api.request(base + "/summary");
    if (!answer) return failed(answer.error());
    // A meeting without a summary is no error here.
    if (answer->status == 404) {
      // An explicit null tells "asked for, but there is none" apart from a summary that was not
      // requested, where the member is absent.
      result["summary"] = nullptr;
    } else {
      if (auto error = status_error(*answer)) return failed(*error);
      auto summary = parse(answer->body, "meeting summary");
      if (!summary) return failed(summary.error());
      result["summary"] = std::move(*summary);
    }
  }

  if (includes(params.include, "transcript")) {
    // No limit gives 50, 120 stays 120 and 500 becomes 200. Only the upper end is bounded, so zero
    // and negative values reach the API as given. A limit of 500 with offset 100 is sent as
    // "?limit=200&offset=100".
    const std::int64_t limit = params.limit ? std::min(*params.limit, kMaxTranscriptLimit) : kDefaultTranscriptLimit;
    auto body = api.get(base + "/transcript" + page_query(limit, params.offset));
    if (!body) return failed(body.error());
    auto transcript = parse(*body, "meeting transcript");
    if (!transcript) return failed(transcript.error());
    result["transcript"] = std::move(*transcript);
  }

  // Compact, members of every object in ascending name order (the JSON type keeps them sorted).
  try {
    // This dump uses the strict default handler, which throws on invalid UTF-8; the catch turns
    // that into a failed result instead of letting it escape on a worker thread.
    return {result.dump(), false};
  } catch (const json::exception& e) {
    return failed(std::string("Failed to serialize response: ") + e.what());
  }
}

}  // namespace brisel_mcp::tools
