/*
 * Turns JSON text or an already parsed JSON value into a Notification, with the first problem
 * found returned as an error text rather than thrown. Text goes through a strict parse and then
 * the record reader, which hands each field to a small reader of its own; the enumeration-like
 * fields all pass through one step that splits a variant into name and payload. The readers share
 * no state beyond the JSON value, which has to stay alive while they run. A free function at the
 * end offers the same reading to the JSON library's own conversions, where a failure becomes an
 * exception.
 */
#include "notifications/types.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "database/models/json_reader.h"

namespace app_lib::notifications::types {
namespace {

namespace json = brisel_core::database::models::json;
using json::ReadResult;
using json::RecordReader;

// A variant as the page writes it: its name, and its payload when it has one. A name alone is a
// JSON string, or a one-key object whose value is null; a payload only comes as a one-key object.
struct VariantText {
  std::string name;
  // Points into the JSON value handed to read_variant and owns nothing, so it must be used while
  // that value is alive and unchanged.
  const nlohmann::json* payload = nullptr;  // null when the variant came without one
};

// Joins the names for an error text, each in backquotes: Low and High give "`Low`, `High`".
std::string expected_names(std::initializer_list<std::string_view> names) {
  std::string out;
  for (auto name : names) {
    if (!out.empty()) out += ", ";
    out += "`" + std::string(name) + "`";
  }
  return out;
}

std::expected<VariantText, std::string> read_variant(const nlohmann::json& value, std::string_view what) {
  if (value.is_string()) return VariantText{value.get<std::string>(), nullptr};
  if (value.is_object()) {
    // An empty object is refused here too, with "invalid length 0"; this check is also what makes
    // begin() below safe to dereference.
    if (value.size() != 1) return std::unexpected(std::string("invalid length ") + std::to_string(value.size()) + ", expected map with a single key");
    const auto only = value.begin();
    // A null payload becomes no payload, so {"Test": null} reads like "Test", while {"Seconds":
    // null} later fails as a variant without its payload. The pointer refers to the element inside
    // value, not to the local iterator, so it outlives this function.
    return VariantText{only.key(), only.value().is_null() ? nullptr : &only.value()};
  }
  return std::unexpected(json::invalid_type(value, "enum " + std::string(what)));
}

std::string unknown_variant(const std::string& name, std::initializer_list<std::string_view> names) {
  return "unknown variant `" + name + "`, expected one of " + expected_names(names);
}

// A unit variant handed a payload, and a payload variant handed none.
std::string unit_given_payload() { return "invalid type: newtype variant, expected unit variant"; }
std::string payload_missing() { return "invalid type: unit variant, expected newtype variant"; }

// The order of the tests matters: is_number_integer is true for unsigned numbers as well, so only
// signed ones reach the second line. Parsed text gives 5 as unsigned, -5 as signed (refused as an
// invalid value) and 5.0 as a float (refused as an invalid type). A value built in code from a
// signed int is refused even when it is positive.
std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return std::unexpected("invalid value: " + json::describe(value) + ", expected u64");
  return std::unexpected(json::invalid_type(value, "u64"));
}

// The variants without payload of a plain enumeration, by name.
template <typename E, std::size_t N>
std::expected<E, std::string> read_unit_enum(const nlohmann::json& value, std::string_view what,
                                             const std::array<std::pair<std::string_view, E>, N>& variants,
                                             std::initializer_list<std::string_view> names) {
  auto variant = read_variant(value, what);
  if (!variant) return std::unexpected(variant.error());
  for (const auto& [name, e] : variants) {
    if (variant->name == name) {
      // Checked only once the name has matched, so an unknown name with a payload is reported as
      // an unknown variant.
      if (variant->payload) return std::unexpected(unit_given_payload());
      return e;
    }
  }
  return std::unexpected(unknown_variant(variant->name, names));
}

std::expected<NotificationType, std::string> read_type(const nlohmann::json& value) {
  using K = NotificationType::Kind;
  // The array's size must equal the number of rows: spare rows would be zero-filled, and their
  // empty name would match an empty string. A new kind also needs its name in the error list at
  // the end of this function.
  static constexpr std::array<std::pair<std::string_view, K>, 8> kVariants{{
      {"RecordingPaused", K::RecordingPaused},
      {"RecordingResumed", K::RecordingResumed},
      {"TranscriptionComplete", K::TranscriptionComplete},
      {"MeetingReminder", K::MeetingReminder},
      {"SystemError", K::SystemError},
      {"Test", K::Test},
      {"OutcomeReady", K::OutcomeReady},
      {"ImportFinished", K::ImportFinished},
  }};
  auto variant = read_variant(value, "NotificationType");
  if (!variant) return std::unexpected(variant.error());
  for (const auto& [name, kind] : kVariants) {
    if (variant->name != name) continue;
    NotificationType type = NotificationType::of(kind);
    // These two kinds carry data: {"MeetingReminder": 10} sets minutes to 10, and {"SystemError":
    // "disk full"} sets error to that text. The other kinds take the branch below, where a payload
    // is an error.
    if (kind == K::MeetingReminder || kind == K::SystemError) {
      if (!variant->payload) return std::unexpected(payload_missing());
      if (kind == K::MeetingReminder) {
        auto minutes = read_u64(*variant->payload);
        if (!minutes) return std::unexpected(minutes.error());
        type.minutes = *minutes;
      } else {
        if (!variant->payload->is_string()) return std::unexpected(json::invalid_type(*variant->payload, "a string"));
        type.error = variant->payload->get<std::string>();
      }
    } else if (variant->payload) {
      return std::unexpected(unit_given_payload());
    }
    return type;
  }
  return std::unexpected(unknown_variant(variant->name, {"RecordingPaused", "RecordingResumed", "TranscriptionComplete", "MeetingReminder",
                                                         "SystemError", "Test", "OutcomeReady", "ImportFinished"}));
}

std::expected<NotificationPriority, std::string> read_priority(const nlohmann::json& value) {
  using P = NotificationPriority;
  static constexpr std::array<std::pair<std::string_view, P>, 4> kVariants{
      {{"Low", P::Low}, {"Normal", P::Normal}, {"High", P::High}, {"Critical", P::Critical}}};
  return read_unit_enum(value, "NotificationPriority", kVariants, {"Low", "Normal", "High", "Critical"});
}

std::expected<NotificationTimeout, std::string> read_timeout(const nlohmann::json& value) {
  using K = NotificationTimeout::Kind;
  auto variant = read_variant(value, "NotificationTimeout");
  if (!variant) return std::unexpected(variant.error());
  if (variant->name == "Never" || variant->name == "Default") {
    if (variant->payload) return std::unexpected(unit_given_payload());
    // The seconds are set to 0 because these two kinds have none; {"Seconds": 5} gives the kind
    // Seconds with 5.
    return NotificationTimeout{variant->name == "Never" ? K::Never : K::Default, 0};
  }
  if (variant->name == "Seconds") {
    if (!variant->payload) return std::unexpected(payload_missing());
    auto seconds = read_u64(*variant->payload);
    if (!seconds) return std::unexpected(seconds.error());
    return NotificationTimeout{K::Seconds, *seconds};
  }
  return std::unexpected(unknown_variant(variant->name, {"Never", "Seconds", "Default"}));
}

std::expected<NotificationAction, std::string> read_action(const nlohmann::json& value) {
  // The numbers passed to text and find below are positions in this key list, so reordering the
  // keys means renumbering those calls.
  auto fields = RecordReader::open(value, "NotificationAction", {"id", "title", "action_type"}, 3);
  if (!fields) return std::unexpected(fields.error());
  NotificationAction action;
  if (auto r = fields->text(0, action.id); !r) return std::unexpected(r.error());
  if (auto r = fields->text(1, action.title); !r) return std::unexpected(r.error());
  const nlohmann::json* type = fields->find(2);
  if (!type) return std::unexpected(std::string("missing field `action_type`"));
  static constexpr std::array<std::pair<std::string_view, NotificationActionType>, 2> kVariants{
      {{"Button", NotificationActionType::Button}, {"Reply", NotificationActionType::Reply}}};
  auto read = read_unit_enum(*type, "NotificationActionType", kVariants, {"Button", "Reply"});
  if (!read) return std::unexpected(read.error());
  action.action_type = *read;
  return action;
}

// A field that may be missing or null.
ReadResult optional_text(const RecordReader& fields, std::size_t i, std::optional<std::string>& out) {
  const nlohmann::json* value = fields.find(i);
  if (!value || value->is_null()) return {};
  if (!value->is_string()) return std::unexpected(json::invalid_type(*value, "a string"));
  out = value->get<std::string>();
  return {};
}

// Reads a field that must be present, using the given reader. A null counts as present and goes to
// the reader, which decides about it; out is assigned only on success. The key serves the error
// text alone and has to name the same field as position i.
template <typename T, typename Read>
ReadResult required(const RecordReader& fields, std::size_t i, std::string_view key, T& out, Read read) {
  const nlohmann::json* value = fields.find(i);
  if (!value) return std::unexpected("missing field `" + std::string(key) + "`");
  auto got = read(*value);
  if (!got) return std::unexpected(got.error());
  out = std::move(*got);
  return {};
}

// A missing field leaves the map as it was, but unlike in optional_text a null is refused, as it
// is not an object. Entries before a bad one are already stored when the error returns, so the
// caller has to drop the map on failure.
ReadResult read_extra(const RecordReader& fields, std::size_t i, std::map<std::string, std::string>& out) {
  const nlohmann::json* value = fields.find(i);
  if (!value) return {};
  if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "a map"));
  for (const auto& [key, text] : value->items()) {
    if (!text.is_string()) return std::unexpected(json::invalid_type(text, "a string"));
    out[key] = text.get<std::string>();
  }
  return {};
}

}  // namespace

// Sets just these three fields; the rest keep what a default-constructed Notification holds.
Notification Notification::create(std::string title, std::string body, NotificationType type) {
  Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  n.notification_type = std::move(type);
  return n;
}

std::expected<Notification, std::string> Notification::from_json(const nlohmann::json& value) {
  auto fields = RecordReader::open(value, "Notification",
                                   {"id", "title", "body", "notification_type", "priority", "timeout", "icon", "sound", "actions", "subtitle",
                                    "action_type_id", "extra"},
                                   9);
  if (!fields) return std::unexpected(fields.error());
  Notification n;
  // The whole list is evaluated, left to right, before the loop looks at any result, so later
  // fields are read even after one has failed. That does no harm, since n is local and is returned
  // only when every step succeeded. The entries must all have the type ReadResult for the list to
  // compile.
  for (ReadResult step : {
           optional_text(*fields, 0, n.id),
           fields->text(1, n.title),
           fields->text(2, n.body),
           required(*fields, 3, "notification_type", n.notification_type, read_type),
           required(*fields, 4, "priority", n.priority, read_priority),
           required(*fields, 5, "timeout", n.timeout, read_timeout),
           optional_text(*fields, 6, n.icon),
           fields->boolean(7, n.sound),
           fields->list(8, true, n.actions, read_action),
           optional_text(*fields, 9, n.subtitle),
           optional_text(*fields, 10, n.action_type_id),
           read_extra(*fields, 11, n.extra),
       }) {
    // The first field that does not read is the answer, as a reader going in field order gives.
    if (!step) return std::unexpected(step.error());
  }
  return n;
}

std::expected<Notification, std::string> Notification::parse(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  // The payload pointers used during this call refer into the local value; the Notification
  // returned holds its own copies of the strings.
  return from_json(*value);
}

// Found by the JSON library through the argument's namespace, which is what lets
// get<Notification>() work. The throwing call must not return, because the next line dereferences
// the result; value is left untouched on failure.
void from_json(const nlohmann::json& j, Notification& value) {
  auto read = Notification::from_json(j);
  if (!read) json::throw_read_error(read.error());
  value = std::move(*read);
}

}  // namespace app_lib::notifications::types
