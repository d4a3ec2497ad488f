// The account side of the Brisel Cloud client: the stored session (the token in the secret store;
// its kind, the status cache and the service address in `app_settings`), the requests sent with or
// without the token, the account status the pages show, sign-in, sign-out and account deletion,
// and the connection settings the user changes.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/account_records.h"
#include "cloud/client.h"
#include "cloud/context.h"
#include "cloud/processing.h"

namespace brisel_core::cloud::account {

using processing::CloudError;

// ---- Service address ----------------------------------------------------------------------------

// The stored address, trimmed and without trailing "/"; nothing when none is configured.
std::optional<std::string> service_url(const Context& context);

// ---- Stored session -----------------------------------------------------------------------------

// The stored token, trimmed; nothing when absent or blank. A token an older database holds as a
// plain row is moved into the secret store on this read.
std::optional<std::string> stored_token(const Context& context);
// The stored kind ("session" or "static") as stored; nothing when absent or empty.
std::optional<std::string> token_kind(const Context& context);
// Empties the token, then the kind, then the status cache; the first failed write ends it and is
// the error. The service address is never touched.
std::expected<void, std::string> clear_session(const Context& context);

// Tells the account side that the service refused the token: a "session" token is forgotten as
// `clear_session` forgets it; a shared key ("static") or no kind leaves everything as it is.
class AccountGuard final : public client::SessionGuard {
 public:
  explicit AccountGuard(Context context) : context_(std::move(context)) {}
  void token_refused() override;

 private:
  Context context_;
};

// ---- Requests -----------------------------------------------------------------------------------

enum class Bearer { Without, With };

// Sends one request to the service address followed by `path`, with `json_body` (compact JSON)
// when given, and the stored token when `bearer` says so. Any status is an answer; a 401 to a
// request that carried a "session" token signs out on this device first. Fails with "not
// available" without an address, "sign in" without a token to send, or the unreachable error.
std::expected<http::Response, CloudError> send(const Context& context, std::string_view method, std::string_view path,
                                               std::optional<std::string> json_body, Bearer bearer);

// GET of `path` with the token and no overall time limit, its body handed to `on_chunk` as it
// arrives; from `offset` on when it is above 0. The transfer ends after `limits.no_data` without a
// byte. A refused token is handled as by `send`. When the transfer fails, `failure` (if given)
// receives the HTTP client's own error, which tells a stall, a cancel and a broken body apart.
std::expected<http::ResponseHead, CloudError> get_authed(const Context& context, std::string_view path, std::optional<std::uint64_t> offset,
                                                         const http::HeadHandler& on_head, const http::ChunkHandler& on_chunk,
                                                         const sync::CancelToken* cancel = nullptr, http::Error* failure = nullptr);

// ---- Status -------------------------------------------------------------------------------------

// The account status, asked of the service at once; what cannot be asked now comes from the cache
// as a stale status. Never fails.
CloudStatus status(const Context& context);
// The cached status (or an empty one) marked signed in, stale and with `error`.
CloudStatus stale_status(const Context& context, std::string error);

// ---- Sign-in, sign-out, deletion ----------------------------------------------------------------

// Asks the service to e-mail a sign-in code; an address without "@" or shorter than 3 bytes is
// refused without a request.
std::expected<void, CloudError> email_start(const Context& context, std::string_view email);
// Signs in with the e-mailed code.
std::expected<CloudStatus, CloudError> email_verify(const Context& context, std::string_view email, std::string_view code);
// Signs in on a service that allows the developer sign-in.
std::expected<CloudStatus, CloudError> dev_sign_in(const Context& context, std::string_view email);
// Stores the token of a sign-in answer as a "session" and answers the fresh status; a 401 is
// reported with `refusal`.
std::expected<CloudStatus, CloudError> finish_sign_in(const Context& context, const http::Response& answer, std::string_view refusal);
// Tells the service about the sign-out (for a "session" only) and forgets the session here,
// whatever the service said or whether it could be reached.
void sign_out(const Context& context);
// Deletes the account at the service (for a "session" only) and signs out here in every case.
DeleteAccountResult delete_account(const Context& context);

// ---- Connection settings ------------------------------------------------------------------------

// Stores a new service address (blank removes it). A different address signs out first, so no
// token is ever sent to an address other than the one it was stored for.
std::expected<void, std::string> set_service_url(const Context& context, std::string_view url);
// Stores an address with a shared key ("static" token); a different address signs out first.
std::expected<void, std::string> store_static_key(const Context& context, std::string_view url, std::string_view token);
// Forgets the session and the address.
std::expected<void, std::string> clear_local(const Context& context);

}  // namespace brisel_core::cloud::account
