/*
 * Looks up a provider's client id in the environment on each call and keeps no copy.
 */
#include "calendar/provider.h"

#include "log/log.h"

namespace app_lib::calendar::provider {

std::expected<std::string, std::string> client_id(const Provider& provider) {
  auto id = credential(provider.client_id_variable);
  if (!id) {
    brisel_core::log::warn(provider.log_target, "{}", provider.client_id_unset);
    // For Microsoft, the log names the missing variable while this returned text does not.
    return std::unexpected(std::string(provider.unavailable));
  }
  return std::move(*id);
}

bool sign_in_available(const Provider& provider) { return credential(provider.client_id_variable).has_value(); }

}  // namespace app_lib::calendar::provider
