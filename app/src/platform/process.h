// Starting other programs without a shell and without waiting for them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::platform::process {

// Starts `argv` (the program found through the search path) with our standard streams and
// returns once it has started; a thread reaps it when it ends. The error is the system's reason.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// Whether `program` is an executable file in a folder of the search path.
bool on_path(std::string_view program);

}  // namespace app_lib::platform::process
