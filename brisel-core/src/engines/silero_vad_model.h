// The Silero VAD model's bytes, carried in the program.
#pragma once

#include <cstddef>
#include <span>

namespace brisel_core::engines::silero_vad {

// The model bytes carried in the program.
std::span<const std::byte> embedded_model();

}  // namespace brisel_core::engines::silero_vad
