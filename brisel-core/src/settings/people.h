// Speaker names the system made up, told apart from people's names.
#pragma once

#include <string_view>

namespace brisel_core::settings::people {

// True for "Speaker " followed by capital ASCII letters and digits only ("Speaker A",
// "Speaker 12"), after trimming white space at both ends.
bool is_placeholder_name(std::string_view name);

}  // namespace brisel_core::settings::people
