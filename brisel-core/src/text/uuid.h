// Random identifiers.
#pragma once

#include <string>

namespace brisel_core::text {

// A new random (version 4) UUID in lower-case hexadecimal with hyphens.
std::string new_uuid_v4();

}  // namespace brisel_core::text
