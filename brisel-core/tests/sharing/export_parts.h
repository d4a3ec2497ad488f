// The parts most export tests ask for: the write-up, the transcript and its speakers, no audio.
#pragma once

#include "sharing/export.h"

namespace brisel_core::sharing::export_::test {

inline constexpr Include kBoth{.outcome = true, .transcript = true, .speakers = true, .recording = false};

}  // namespace brisel_core::sharing::export_::test
