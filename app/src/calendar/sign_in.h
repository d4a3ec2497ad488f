// The calendar sign-in, one flow for both providers: the OAuth 2.0 authorization-code grant with
// PKCE through the system browser and the loopback listener, the code exchange, the account's
// e-mail, the stored connection and the event that tells the pages. A `provider::Provider` holds
// every difference between Google and Microsoft.
#pragma once

#include <expected>
#include <mutex>
#include <string>

#include "calendar/provider.h"
#include "database/pool.h"
#include "secrets/secret_store.h"
#include "shell/app_handle.h"

namespace app_lib::calendar::sign_in {

using provider::Attempt;
using provider::Provider;

// One attempt; the caller holds the provider's attempt lock. The account e-mail or the error text.
std::expected<std::string, std::string> run_attempt(const Provider& provider, shell::AppHandle& app, brisel_core::database::Pool& pool,
                                                    brisel_core::secrets::SecretStore& secrets);

// The command: the busy text at once when `lock` is held; otherwise one attempt under it, its
// failure logged.
std::expected<std::string, std::string> connect(const Provider& provider, std::mutex& lock, shell::AppHandle& app,
                                                brisel_core::database::Pool& pool, brisel_core::secrets::SecretStore& secrets);

}  // namespace app_lib::calendar::sign_in
