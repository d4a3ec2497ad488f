// The text a write-up is fed: one line per transcript line or typed note, each led by its time stamp.
#pragma once

#include <string>

namespace brisel_core::outcome {

// "[MM:SS]" for seconds from the recording start: whole seconds, rounded down; minutes not limited
// to 59 and at least two digits ([123:05]); a negative or not-a-number value counts as 0.
std::string stamp(double seconds);

}  // namespace brisel_core::outcome
