// Which template a write-up uses when the page names none of its own.
#pragma once

#include <string_view>

namespace brisel_core::outcome {

// "standard_meeting_compact" for the on-device provider ("builtin-ai" exactly) with a catalogue
// model under 1500 MB, whose small context and skill suit short sections; else "standard_meeting".
std::string_view outcome_template_for(std::string_view provider, std::string_view model);

}  // namespace brisel_core::outcome
