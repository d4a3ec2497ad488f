// Webhooks and delivery destinations.
#pragma once

#include <string>

namespace brisel_core::database::repositories::webhooks {

// A new signing secret: 32 random bytes from the system's secure generator, as 64 lower-case hex digits.
std::string generate_secret();

}  // namespace brisel_core::database::repositories::webhooks
