// The account records: the status the pages show and the cache holds, the service's account answer
// and the deletion answer.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brisel_core::cloud::account {

struct Account {
  std::optional<std::string> email;
  bool operator==(const Account&) const = default;
};

// The account status the pages show, and the content of the status cache. JSON members in order:
// "signedIn", "account", "stale", "error", "serviceUrl", "tokenKind".
struct CloudStatus {
  bool signedIn = false;
  std::optional<Account> account;
  // The record is the cached one because the service could not be asked now.
  bool stale = false;
  // Why the service could not be asked, or why the user is signed out.
  std::optional<std::string> error;
  std::optional<std::string> serviceUrl;
  // The stored token kind while signed in.
  std::optional<std::string> tokenKind;

  // Signed out, with `error` when given; every other member null.
  static CloudStatus signed_out(std::optional<std::string> error = std::nullopt);
  // A shared key, which the service knows no account for: signed in, every other member null.
  static CloudStatus beta_key();

  // Compact JSON.
  std::string to_json_text() const;
  // Every member optional (false or null when missing), unknown members ignored; a member given
  // twice, a wrong type or trailing text fails with the reader's message.
  static std::expected<CloudStatus, std::string> from_json_text(std::string_view text);

  bool operator==(const CloudStatus&) const = default;
};
void to_json(nlohmann::json& out, const CloudStatus& status);

// The answer of GET "/v1/me": {"account": {"email": text or null} or null}.
struct MeAccount {
  std::optional<std::string> email;
};
struct Me {
  std::optional<MeAccount> account;
  // Missing members read as null, unknown ones are ignored; a member given twice, a wrong type or
  // text that is not one JSON object fails with the reader's message.
  static std::expected<Me, std::string> read(std::string_view body);
};

// Signed in and fresh, with the answer's account (an account whose e-mail is null when the answer
// has none); error, service address and token kind null.
CloudStatus status_from(const Me& me);

// The answer of the account deletion: "serviceDeleted", then "message".
struct DeleteAccountResult {
  bool serviceDeleted = false;
  std::optional<std::string> message;
  bool operator==(const DeleteAccountResult&) const = default;
};
void to_json(nlohmann::json& out, const DeleteAccountResult& result);

}  // namespace brisel_core::cloud::account
