// The stored session, the requests to the service, the account status, sign-in, sign-out,
// deletion and the connection settings.
#include "cloud/account.h"

#include <nlohmann/json.hpp>

#include "cloud/service_address.h"
#include "database/repositories/secret_fields.h"
#include "log/log.h"
#include "settings/kv.h"
#include "text/json_read.h"
#include "text/unicode.h"

namespace brisel_core::cloud::account {
namespace {

namespace kv = settings::kv;
namespace secret_fields = database::repositories::secret_fields;
using database::DbResult;

constexpr std::string_view kTarget = "brisel_core::cloud::account";
constexpr std::string_view kUrlKey = "cloud_url";
constexpr std::string_view kTokenKey = "cloud_session_token";
constexpr std::string_view kKindKey = "cloud_token_kind";
constexpr std::string_view kCacheKey = "cloud_status_cache";
constexpr std::string_view kMePath = "/v1/me";
// Fixed values of the sign-in request; "appVersion" is not the version of the client header.
constexpr std::string_view kPlatform = "macos";
constexpr std::string_view kAppVersion = "0.1.0";

std::string token_entry() { return secrets::names::app_setting(kTokenKey); }

std::string_view trim(std::string_view text) { return text::trim_unicode_space(text); }

// Blanks the plain `cloud_session_token` row an older database kept the token in, unless it has
// changed since it was read as `value`.
DbResult<void> blank_plain_token(database::Pool& pool, const std::string& value) {
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(connection.error());
  auto blanked = (*connection)->execute("UPDATE app_settings SET value = '', updated_at = ? WHERE key = ? AND value = ?",
                                        {database::now_utc(), kTokenKey, value});
  if (!blanked) return std::unexpected(blanked.error());
  return {};
}

// Stores the token. The secret store's entry then decides every read, so a plain row left from an
// older database is blanked as well rather than kept in the clear.
std::expected<void, std::string> write_token(const Context& context, std::string_view token) {
  if (auto written = secret_fields::write(*context.secrets, token_entry(), token); !written) return std::unexpected(written.error().display());
  if (auto plain = kv::get_setting(*context.pool, kTokenKey); plain && !plain->empty()) {
    if (auto blanked = blank_plain_token(*context.pool, *plain); !blanked) {
      log::warn(kTarget, "Could not blank the old copy of {}: {}", kTokenKey, blanked.error().display());
    }
  }
  return {};
}

// Removes the token. The plain row of an older database goes first, so that a read can never fall
// back to it once the store's entry is gone. Removing writes nothing to the secret store, so signing
// out never has the desktop ask to create or unlock a keyring.
std::expected<void, std::string> remove_token(const Context& context) {
  if (auto plain = kv::get_setting(*context.pool, kTokenKey); plain && !plain->empty()) {
    if (auto blanked = blank_plain_token(*context.pool, *plain); !blanked) return std::unexpected(blanked.error().display());
  }
  if (auto removed = secret_fields::remove(*context.secrets, token_entry()); !removed) return std::unexpected(removed.error().display());
  return {};
}

std::expected<void, std::string> write_setting(const Context& context, std::string_view key, std::string_view value) {
  if (auto written = kv::set_setting(*context.pool, key, value); !written) return std::unexpected(written.error().display());
  return {};
}

// The refusal rule: a 401 to a request that carried a "session" token signs out on this device.
void token_refused_by_service(const Context& context) {
  if (token_kind(context) != "session") return;
  log::warn(kTarget, "cloud: the service refused the session token, signing out on this device");
  (void)clear_session(context);
}

http::Request request_to(const std::string& base, std::string_view method, std::string_view path) {
  http::Request request;
  request.method = std::string(method);
  request.url = base + std::string(path);
  return request;
}

void add_bearer(http::Request& request, const std::string& token) { request.headers.push_back({"Authorization", "Bearer " + token}); }

}  // namespace

std::optional<std::string> service_url(const Context& context) {
  auto stored = kv::get_setting(*context.pool, kUrlKey);
  if (!stored) return std::nullopt;
  std::string_view address = trim(*stored);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  if (address.empty()) return std::nullopt;
  return std::string(address);
}

std::optional<std::string> stored_token(const Context& context) {
  database::Pool& pool = *context.pool;
  auto plain = kv::get_setting(pool, kTokenKey);
  secret_fields::Legacy legacy{plain, [&pool, value = plain.value_or("")] { return blank_plain_token(pool, value); }};
  auto token = secret_fields::read(*context.secrets, token_entry(), legacy, kTarget);
  if (!token) {
    // A store that cannot be read counts as no token: the user is signed out until it can be.
    log::warn(kTarget, "Could not read the cloud session token: {}", token.error().display());
    return std::nullopt;
  }
  if (!*token) return std::nullopt;
  const std::string_view trimmed = trim(**token);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> token_kind(const Context& context) {
  auto kind = kv::get_setting(*context.pool, kKindKey);
  if (!kind || kind->empty()) return std::nullopt;
  return kind;
}

std::expected<void, std::string> clear_session(const Context& context) {
  if (auto cleared = remove_token(context); !cleared) return cleared;
  if (auto cleared = write_setting(context, kKindKey, ""); !cleared) return cleared;
  return write_setting(context, kCacheKey, "");
}

void AccountGuard::token_refused() {
  if (token_kind(context_) != "session") return;
  (void)clear_session(context_);
}

std::expected<http::Response, CloudError> send(const Context& context, std::string_view method, std::string_view path,
                                               std::optional<std::string> json_body, Bearer bearer) {
  auto base = service_url(context);
  if (!base) return std::unexpected(CloudError::not_available());
  std::optional<std::string> token;
  if (bearer == Bearer::With) {
    token = stored_token(context);
    if (!token) return std::unexpected(CloudError::sign_in());
  }
  auto client = client::client_builder().connect_timeout(context.limits.connect).request_timeout(context.limits.request).build();
  http::Request request = request_to(*base, method, path);
  if (token) add_bearer(request, *token);
  if (json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(*json_body);
  }
  auto answer = client->send(std::move(request));
  if (!answer) return std::unexpected(client::network(answer.error()));
  log::debug(kTarget, "cloud: {} {} answered {}", method, path, answer->status);
  if (token && answer->status == 401) token_refused_by_service(context);
  return std::move(*answer);
}

std::expected<http::ResponseHead, CloudError> get_authed(const Context& context, std::string_view path, std::optional<std::uint64_t> offset,
                                                         const http::HeadHandler& on_head, const http::ChunkHandler& on_chunk,
                                                         const sync::CancelToken* cancel, http::Error* failure) {
  auto base = service_url(context);
  if (!base) return std::unexpected(CloudError::not_available());
  auto token = stored_token(context);
  if (!token) return std::unexpected(CloudError::sign_in());
  // No overall limit: the answers are large files, fetched again from where they stopped. The
  // client's wait for the next byte still ends a transfer that stalls, and its limits on the head
  // and the body's rate one that a host holds with a byte now and then.
  auto builder = client::client_builder().connect_timeout(context.limits.connect);
  builder.options = http::download_options(0, builder.options);
  builder.options.no_data_timeout = context.limits.no_data;
  builder.options.total_timeout = std::chrono::milliseconds(0);
  auto client = builder.build();
  http::Request request = request_to(*base, "GET", path);
  add_bearer(request, *token);
  if (offset && *offset > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(*offset) + "-"});
  // The service may hand a file out from storage elsewhere: that host gets the request without
  // the bearer token.
  request.redirect_to_other_hosts = true;
  // The refusal is seen in the head, also when the receiver stops the transfer there.
  bool refused = false;
  auto watch = [&](const http::ResponseHead& head) {
    refused = head.status == 401;
    return on_head ? on_head(head) : true;
  };
  auto head = client->stream(std::move(request), watch, on_chunk, cancel);
  if (refused) token_refused_by_service(context);
  if (!head) {
    if (failure) *failure = head.error();
    return std::unexpected(client::network(head.error()));
  }
  return std::move(*head);
}

CloudStatus stale_status(const Context& context, std::string error) {
  CloudStatus status;
  if (auto cached = kv::get_setting(*context.pool, kCacheKey); cached && !cached->empty()) {
    if (auto read = CloudStatus::from_json_text(*cached)) status = std::move(*read);
  }
  status.signedIn = true;
  status.stale = true;
  status.error = std::move(error);
  return status;
}

namespace {

CloudStatus status_inner(const Context& context) {
  if (!stored_token(context)) return CloudStatus::signed_out();
  const bool shared_key = token_kind(context) == "static";
  auto answer = send(context, "GET", kMePath, std::nullopt, Bearer::With);
  if (!answer) {
    const auto kind = answer.error().kind();
    if (kind == CloudError::Kind::NotAvailable || kind == CloudError::Kind::SignIn) return CloudStatus::signed_out();
    return stale_status(context, answer.error().display());
  }
  if (answer->status == 403 && shared_key) return CloudStatus::beta_key();
  if (!answer->success()) {
    const CloudError error = client::fail(*answer);
    if (error.kind() == CloudError::Kind::SignIn) return CloudStatus::signed_out(error.display());
    return stale_status(context, error.display());
  }
  auto me = Me::read(answer->body);
  if (!me) return stale_status(context, "Unexpected answer: " + me.error());
  CloudStatus status = status_from(*me);
  // The cache holds the account alone: address and kind are added to every status as it is read.
  if (auto cached = kv::set_setting(*context.pool, kCacheKey, status.to_json_text()); !cached) {
    log::debug(kTarget, "Could not cache the account status: {}", cached.error().display());
  }
  return status;
}

}  // namespace

CloudStatus status(const Context& context) {
  CloudStatus status = status_inner(context);
  status.serviceUrl = service_url(context);
  status.tokenKind = status.signedIn ? token_kind(context) : std::nullopt;
  return status;
}


// ---- Sign-in, sign-out, deletion ----------------------------------------------------------------

namespace {

std::string email_body(std::string_view email) { return nlohmann::json{{"email", std::string(email)}}.dump(); }

// A sign-in answer outside 2xx: the refusal text for a 401, the failure mapping otherwise.
CloudError sign_in_failure(const http::Response& answer, std::string_view refusal) {
  if (answer.status == 401) return CloudError::service(std::string(refusal));
  return client::fail(answer);
}

// Writes the token exactly as received, the kind "session" and an empty cache, in that order; a
// failed write ends it and the earlier ones stay.
std::expected<void, std::string> store_session(const Context& context, std::string_view token) {
  if (auto written = write_token(context, token); !written) return written;
  if (auto written = write_setting(context, kKindKey, "session"); !written) return written;
  return write_setting(context, kCacheKey, "");
}

// The sign-in answer's "token": a string of at least one character.
std::expected<std::string, CloudError> token_of(const http::Response& answer) {
  auto body = text::json_read::parse(answer.body);
  if (!body) return std::unexpected(CloudError::service("Unexpected answer: " + body.error()));
  if (auto twice = text::json_read::duplicated(*body, {"token"})) {
    return std::unexpected(CloudError::service("Unexpected answer: " + text::json_read::duplicate_field(*twice)));
  }
  auto it = body->is_object() ? body->find("token") : body->end();
  if (!body->is_object() || it == body->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::unexpected(CloudError::service("Unexpected answer: no token"));
  }
  return it->get<std::string>();
}

}  // namespace

std::expected<void, CloudError> email_start(const Context& context, std::string_view email) {
  const std::string_view address = trim(email);
  if (address.find('@') == std::string_view::npos || address.size() < 3) {
    return std::unexpected(CloudError::service("Enter your email address."));
  }
  auto answer = send(context, "POST", "/v1/auth/email/start", email_body(address), Bearer::Without);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->success()) return std::unexpected(client::fail(*answer));
  return {};
}

std::expected<CloudStatus, CloudError> email_verify(const Context& context, std::string_view email, std::string_view code) {
  nlohmann::ordered_json body;
  body["email"] = std::string(trim(email));
  body["code"] = std::string(trim(code));
  body["platform"] = kPlatform;
  body["appVersion"] = kAppVersion;
  auto answer = send(context, "POST", "/v1/auth/email/verify", body.dump(), Bearer::Without);
  if (!answer) return std::unexpected(answer.error());
  return finish_sign_in(context, *answer, "That code is not right, or it has expired.");
}

std::expected<CloudStatus, CloudError> dev_sign_in(const Context& context, std::string_view email) {
  auto answer = send(context, "POST", "/v1/auth/dev", email_body(trim(email)), Bearer::Without);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 404) return std::unexpected(CloudError::service("This service does not allow developer sign-in."));
  return finish_sign_in(context, *answer, "The service refused the developer sign-in.");
}

std::expected<CloudStatus, CloudError> finish_sign_in(const Context& context, const http::Response& answer, std::string_view refusal) {
  if (!answer.success()) return std::unexpected(sign_in_failure(answer, refusal));
  auto token = token_of(answer);
  if (!token) return std::unexpected(token.error());
  if (auto stored = store_session(context, *token); !stored) {
    return std::unexpected(CloudError::service("Could not save the sign-in: " + stored.error()));
  }
  // Asks the service at once; an unreachable service still leaves the user signed in (stale).
  return status(context);
}

void sign_out(const Context& context) {
  if (token_kind(context) == "session") {
    // Whatever the service answers, this device signs out.
    if (auto told = send(context, "POST", "/v1/auth/logout", std::nullopt, Bearer::With); !told) {
      log::info(kTarget, "cloud: could not tell the service about the sign-out: {}", told.error().display());
    }
  }
  (void)clear_session(context);
}

DeleteAccountResult delete_account(const Context& context) {
  DeleteAccountResult result = [&]() -> DeleteAccountResult {
    if (!stored_token(context)) return {false, "You were not signed in."};
    if (token_kind(context) != "session") return {false, "A shared key has no account on the service."};
    auto answer = send(context, "DELETE", "/v1/accounts/me", std::nullopt, Bearer::With);
    if (!answer) {
      return {false, answer.error().display() + " The service's copy of the account was not deleted; you were signed out on this device."};
    }
    if (answer->success()) return {true, std::nullopt};
    if (answer->status == 401) return {false, "You were signed out, so the account could not be deleted. Sign in and try again."};
    return {false, "The service did not delete the account (" + client::fail(*answer).display() + "). You were signed out on this device."};
  }();
  (void)clear_session(context);
  return result;
}

// ---- Connection settings ------------------------------------------------------------------------

namespace {

// How `service_url` will read `address` back.
std::string as_read_back(std::string_view address) {
  address = trim(address);
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

// Signs out before the stored address changes: were the address written first, a failure between
// the two writes would leave the old token to be sent to the new address. A failed clearing keeps
// the old address.
std::expected<void, std::string> sign_out_before_moving(const Context& context, std::string_view new_address) {
  if (service_url(context).value_or("") == as_read_back(new_address)) return {};
  return clear_session(context);
}

}  // namespace

std::expected<void, std::string> set_service_url(const Context& context, std::string_view url) {
  std::string address;
  if (!trim(url).empty()) {
    auto valid = validate_service_url(url);
    if (!valid) return std::unexpected(valid.error());
    address = std::move(*valid);
  }
  if (auto cleared = sign_out_before_moving(context, address); !cleared) return cleared;
  return write_setting(context, kUrlKey, address);
}

std::expected<void, std::string> store_static_key(const Context& context, std::string_view url, std::string_view token) {
  auto address = validate_service_url(url);
  if (!address) return std::unexpected(address.error());
  const std::string_view key = trim(token);
  if (key.empty()) return std::unexpected(std::string("The token is empty"));
  if (auto cleared = sign_out_before_moving(context, *address); !cleared) return cleared;
  if (auto written = write_setting(context, kUrlKey, *address); !written) return written;
  if (auto written = write_token(context, key); !written) return written;
  if (auto written = write_setting(context, kKindKey, "static"); !written) return written;
  return write_setting(context, kCacheKey, "");
}

std::expected<void, std::string> clear_local(const Context& context) {
  if (auto cleared = clear_session(context); !cleared) return cleared;
  return write_setting(context, kUrlKey, "");
}

}  // namespace brisel_core::cloud::account
