// The account records: the status the pages show and the cache holds, the service's account answer
// and the deletion answer.
#include "cloud/account_records.h"

#include <nlohmann/json.hpp>

#include "text/json_read.h"

namespace brisel_core::cloud::account {
namespace {

namespace json_read = text::json_read;
using nlohmann::json;

// A member that may be missing or null, else a string.
std::expected<std::optional<std::string>, std::string> optional_text(const json& object, std::string_view key) {
  // A missing member and a null both succeed with an empty optional, so a caller can tell "no
  // text" from a member of the wrong type, which is the only failure.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(json_read::invalid_type(key, *it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

// A member that may be missing (false), else a boolean.
std::expected<bool, std::string> flag(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  // Null is refused here, unlike in `optional_text`: {} reads "stale" as false, but {"stale":
  // null} fails.
  if (!it->is_boolean()) return std::unexpected(json_read::invalid_type(key, *it, "a boolean"));
  return it->get<bool>();
}

std::string not_a(std::string_view record, const json& value) {
  return "invalid type: " + std::string(json_read::kind_of(value)) + ", expected " + std::string(record);
}

// {"email": text or null}, as the status and the account answer both hold it.
std::expected<std::optional<std::string>, std::string> email_of(const json& object, std::string_view record) {
  // This check has to come first: `find` on a JSON value that is not an object just reports
  // nothing found, so "account": [] would otherwise pass as an account without an e-mail.
  if (!object.is_object()) return std::unexpected(not_a(record, object));
  if (auto twice = json_read::duplicated(object, {"email"})) return std::unexpected(json_read::duplicate_field(*twice));
  return optional_text(object, "email");
}

// The default argument serves callers that write plain `json`; `status_json` names its own type so
// that the nested values match the record being built.
template <typename Json = json>
Json nullable(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// One body serves both JSON types. With `ordered_json` the order of these assignments is the order
// of the members in the text, so moving a line changes what `to_json_text` writes.
template <typename Json>
Json status_json(const CloudStatus& s) {
  Json out = Json::object();
  out["signedIn"] = s.signedIn;
  // No account gives null, while an account without an e-mail gives {"email": null};
  // `from_json_text` keeps the two apart when it reads them back.
  out["account"] = s.account ? Json{{"email", nullable<Json>(s.account->email)}} : Json(nullptr);
  out["stale"] = s.stale;
  out["error"] = nullable<Json>(s.error);
  out["serviceUrl"] = nullable<Json>(s.serviceUrl);
  out["tokenKind"] = nullable<Json>(s.tokenKind);
  return out;
}

}  // namespace

CloudStatus CloudStatus::signed_out(std::optional<std::string> error) {
  CloudStatus status;
  status.error = std::move(error);
  return status;
}

CloudStatus CloudStatus::beta_key() {
  CloudStatus status;
  status.signedIn = true;
  return status;
}

std::string CloudStatus::to_json_text() const { return status_json<nlohmann::ordered_json>(*this).dump(); }

// Found by the JSON library when a status is assigned to a `json`. That type sorts its keys, so
// the fixed member order holds only for `to_json_text`.
void to_json(json& out, const CloudStatus& status) { out = status_json<json>(status); }

std::expected<CloudStatus, std::string> CloudStatus::from_json_text(std::string_view text) {
  auto parsed = json_read::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json& in = *parsed;
  if (!in.is_object()) return std::unexpected(not_a("struct CloudStatus", in));
  if (auto twice = json_read::duplicated(in, {"signedIn", "account", "stale", "error", "serviceUrl", "tokenKind"})) {
    return std::unexpected(json_read::duplicate_field(*twice));
  }
  CloudStatus status;
  auto signed_in = flag(in, "signedIn");
  if (!signed_in) return std::unexpected(signed_in.error());
  status.signedIn = *signed_in;
  if (auto it = in.find("account"); it != in.end() && !it->is_null()) {
    auto email = email_of(*it, "struct Account");
    if (!email) return std::unexpected(email.error());
    status.account = Account{std::move(*email)};
  }
  auto stale = flag(in, "stale");
  if (!stale) return std::unexpected(stale.error());
  status.stale = *stale;
  // The pairs point into `status`, so each pass fills one field in place. The first member with a
  // wrong type ends the read, and the partly filled status is dropped.
  for (auto [key, field] : {std::pair{"error", &status.error}, std::pair{"serviceUrl", &status.serviceUrl},
                            std::pair{"tokenKind", &status.tokenKind}}) {
    auto value = optional_text(in, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  return status;
}

std::expected<Me, std::string> Me::read(std::string_view body) {
  auto parsed = json_read::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  const json& in = *parsed;
  if (!in.is_object()) return std::unexpected(not_a("struct Me", in));
  if (auto twice = json_read::duplicated(in, {"account"})) return std::unexpected(json_read::duplicate_field(*twice));
  Me me;
  // {} and {"account": null} both leave `me.account` empty, while {"account": {}} sets it with an
  // empty e-mail.
  if (auto it = in.find("account"); it != in.end() && !it->is_null()) {
    auto email = email_of(*it, "struct MeAccount");
    if (!email) return std::unexpected(email.error());
    me.account = MeAccount{std::move(*email)};
  }
  return me;
}

CloudStatus status_from(const Me& me) {
  CloudStatus status;
  status.signedIn = true;
  // The account is set even when the answer has none, which keeps this status different from
  // `beta_key`, whose account stays null.
  status.account = Account{me.account ? me.account->email : std::nullopt};
  return status;
}

void to_json(json& out, const DeleteAccountResult& result) {
  out = json::object();
  // Both members are written every time; a missing message becomes null.
  out["serviceDeleted"] = result.serviceDeleted;
  out["message"] = nullable(result.message);
}

}  // namespace brisel_core::cloud::account
