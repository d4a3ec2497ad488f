// Three small rules the outcome parser applies when it splits an action item into task and owner,
// and when it reads a time stamp. Kept apart so the parser and its tests share one definition.
#pragma once

#include <optional>
#include <string_view>

namespace brisel_core::sessions::outcome_text_rules {

// The task text before an "owner:" marker without its trailing run of white space (Unicode), em and
// en dashes, "-", ",", ";" and "(", in any mix. The start is left alone; "." and ")" stay.
std::string_view trim_task_before_owner(std::string_view task);

// The owner text after the marker: white space off both ends, then every leading and trailing "*",
// "," and ".", then white space again. Such characters inside the name stay.
std::string_view trim_owner_name(std::string_view owner);

// One colon-separated component of a time stamp, digits 0-9 only, as a number ("007" is 7);
// nothing for an empty text or any other character.
std::optional<double> timestamp_component(std::string_view digits);

}  // namespace brisel_core::sessions::outcome_text_rules
