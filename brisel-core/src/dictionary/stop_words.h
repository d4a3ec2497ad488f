// Common words that never count as names, for the line suggestions and correction learning.
#pragma once

#include <string_view>

namespace brisel_core::dictionary {

// Whether `lower` (already lower-cased) is one of the 66 stop words.
bool is_stop_word(std::string_view lower);

}  // namespace brisel_core::dictionary
