// The stored connection to Brisel Cloud as the rest of the core sees it, and the one gate every
// cloud feature passes: `processor_if_cloud` hands out a client, or nothing when the meeting stays
// on this device.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/client.h"
#include "cloud/context.h"

namespace brisel_core::cloud::run {

struct Connection {
  // Trimmed, without trailing "/".
  std::string address;
  // Trimmed, never empty.
  std::string token;
};

// The address and the token when both are stored; the token is not read without an address.
std::optional<Connection> connection(const Context& context);
// Whether `connection` gives a pair.
bool is_configured(const Context& context);

// A client of the stored connection when processing is effectively in the cloud, built afresh
// from the settings at each call: marked static for a shared key, with an `AccountGuard` that
// forgets a refused session token. Null when the meeting is processed on this device.
std::shared_ptr<client::HttpCloudProcessor> processor_if_cloud(const Context& context);

// Stores an address with a shared key (see `account::store_static_key`).
std::expected<void, std::string> set_static_connection(const Context& context, std::string_view url, std::string_view token);

}  // namespace brisel_core::cloud::run
