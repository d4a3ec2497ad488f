// The whisper.cpp form of the engine's recognition and context settings. Only the backend and its
// tests include whisper.h.
#pragma once

#include <whisper.h>

#include "whisper_engine/whisper_backend.h"

namespace app_lib::whisper_engine::whisper_engine {

// whisper.cpp's beam-search defaults with the engine's choices applied. The returned record
// points into `settings` (language, prompt, abort flag): keep it alive while the record is used.
whisper_full_params to_whisper_full_params(const RecognitionSettings& settings);

whisper_context_params to_whisper_context_params(const ContextSettings& settings);

}  // namespace app_lib::whisper_engine::whisper_engine
