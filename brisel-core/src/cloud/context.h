// What the account and connection operations work on: the settings table and the secret store that
// hold the connection to the service, and the time limits of the requests they send.
#pragma once

#include <chrono>
#include <memory>

#include "database/pool.h"
#include "secrets/secret_store.h"

namespace brisel_core::cloud {

// Limits of the account requests (libcurl keeps them in real time, so tests shorten them here).
struct Limits {
  std::chrono::milliseconds connect{10'000};
  // From connecting until the whole answer has arrived.
  std::chrono::milliseconds request{20'000};
  // The longest wait for the next byte of a file fetched with `get_authed`.
  std::chrono::milliseconds no_data{60'000};
};

struct Context {
  std::shared_ptr<database::Pool> pool;
  // Holds the bearer token; every other cloud setting is a row of `app_settings`.
  std::shared_ptr<secrets::SecretStore> secrets;
  Limits limits{};
};

}  // namespace brisel_core::cloud
