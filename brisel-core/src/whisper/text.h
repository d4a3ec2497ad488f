// Cleaning of what a speech engine writes: filler lines it invents over silence or noise are
// emptied, and stuttered words and phrases are collapsed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brisel_core::whisper::text {

// The cleaned text, possibly empty. Never fails.
std::string clean_repetitive_text(std::string_view text);

// (words - distinct lower-case words) / words; 0 for fewer than four words.
float calculate_repetition_ratio(const std::vector<std::string>& words);

}  // namespace brisel_core::whisper::text
