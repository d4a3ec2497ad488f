/*
 * Turns the stored cloud settings into an address and token pair, and that pair into a ready HTTP
 * client. `processor_if_cloud` first asks `processing::effective` where work happens, then reads
 * the pair through `connection`, so either answer can end in null. Nothing is cached here, and a
 * later call sees changed settings.
 */
#include "cloud/run.h"

#include "cloud/account.h"
#include "cloud/processing.h"
#include "cloud/seams.h"

namespace brisel_core::cloud::run {

std::optional<Connection> connection(const Context& context) {
  auto address = account::service_url(context);
  if (!address) return std::nullopt;
  auto token = account::stored_token(context);
  if (!token) return std::nullopt;
  return Connection{std::move(*address), std::move(*token)};
}

bool is_configured(const Context& context) { return connection(context).has_value(); }

std::shared_ptr<client::HttpCloudProcessor> processor_if_cloud(const Context& context) {
  if (processing::effective(context) != processing::ProcessOn::Cloud) return nullptr;
  // Read again: the settings may have changed since the choice was read.
  auto found = connection(context);
  if (!found) return nullptr;
  auto transport = seams::upload_transport();
  // Without an installed transport the client is built by the constructor that takes none.
  client::HttpCloudProcessor processor = transport ? client::HttpCloudProcessor(found->address, found->token, std::move(transport))
                                                   : client::HttpCloudProcessor(found->address, found->token);
  // The kind of the stored token, not its text, decides whether the client is marked static.
  const bool shared_key = account::token_kind(context) == "static";
  return std::make_shared<client::HttpCloudProcessor>(std::move(processor)
                                                          .with_static_token(shared_key)
                                                          .with_session_guard(std::make_shared<account::AccountGuard>(context)));
}

std::expected<void, std::string> set_static_connection(const Context& context, std::string_view url, std::string_view token) {
  return account::store_static_key(context, url, token);
}

}  // namespace brisel_core::cloud::run
