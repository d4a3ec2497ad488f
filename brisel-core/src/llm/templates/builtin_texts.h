// The templates built into the program: the JSON files of builtin/, compiled in at build time and
// read like any template file. The program also ships the same files in its templates folder.
#pragma once

#include <span>
#include <string_view>

namespace brisel_core::llm::templates::builtin_texts {

struct BuiltinText {
  std::string_view id;
  std::string_view json;
};

// "daily_standup", "standard_meeting", "standard_meeting_compact", sorted by id.
std::span<const BuiltinText> all();

}  // namespace brisel_core::llm::templates::builtin_texts
