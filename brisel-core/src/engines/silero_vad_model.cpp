// The Silero VAD model's bytes, carried in the program so that speech detection never depends on
// a file that could be missing or swapped. The build passes the model's path and checks its
// digest (BRISEL_SILERO_VAD_SHA256, which also makes the compiler cache see a changed model).
#include "engines/silero_vad_model.h"

#include <cstddef>
#include <span>

#ifndef BRISEL_SILERO_VAD_FILE
#error "BRISEL_SILERO_VAD_FILE must name the model to carry"
#endif

__asm__(
    ".section .rodata\n"
    ".balign 64\n"
    ".global brisel_silero_vad_model_begin\n"
    "brisel_silero_vad_model_begin:\n"
    ".incbin \"" BRISEL_SILERO_VAD_FILE "\"\n"
    ".global brisel_silero_vad_model_end\n"
    "brisel_silero_vad_model_end:\n"
    ".previous\n");

extern "C" const std::byte brisel_silero_vad_model_begin[];
extern "C" const std::byte brisel_silero_vad_model_end[];

namespace brisel_core::engines::silero_vad {

std::span<const std::byte> embedded_model() {
  return {brisel_silero_vad_model_begin, static_cast<std::size_t>(brisel_silero_vad_model_end - brisel_silero_vad_model_begin)};
}

}  // namespace brisel_core::engines::silero_vad
