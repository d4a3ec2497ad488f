// Questions put to the session bus itself about a service's well-known name.
#pragma once

#include <optional>
#include <string>

namespace app_lib::platform::session_bus {

// Whether the service `name` is there for a call: a program owns the name now, or the bus knows
// one to start for it. None when the session bus cannot be reached or does not answer, which
// tells nothing about the service. Blocks for a few seconds at most.
std::optional<bool> service_present(const std::string& name);

}  // namespace app_lib::platform::session_bus
