// One load-transcribe-unload cycle of the engine over the real whisper.cpp, built to run under
// AddressSanitizer's allocator and leak checker: any leak, double free or mismatched free in the
// cycle fails the run.
#include <cstdio>

#include "support/scratch_dir.h"
#include "support/spoken_audio.h"
#include "support/synthetic_whisper_model.h"
#include "whisper_engine/whisper_engine.h"

int main() {
  using namespace app_lib::whisper_engine::whisper_engine;
  brisel_core::test_support::ScratchDir dir;
  brisel_core::test_support::WhisperShape tiny;
  tiny.n_vocab = 51865;
  tiny.ends_at_once = true;
  if (auto written = brisel_core::test_support::write_synthetic_whisper_model(dir.path() / "ggml-tiny.bin", tiny); !written) {
    std::fprintf(stderr, "model: %s\n", written.error().c_str());
    return 2;
  }
  auto speech = brisel_core::test_support::speak("Budget review on Monday.", dir.path());
  if (!speech) {
    std::fprintf(stderr, "speech: %s\n", speech.error().c_str());
    return 2;
  }
  {
    auto engine = WhisperEngine::new_with_models_dir(dir.path()).value();
    engine->discover_models();
    if (auto loaded = engine->load_model("tiny"); !loaded) {
      std::fprintf(stderr, "load: %s\n", loaded.error().c_str());
      return 1;
    }
    auto text = engine->transcribe_audio(*speech, "en", std::string("Brisel"));
    auto scored = engine->transcribe_audio_scored_abortable(*speech, "auto", std::nullopt, std::make_shared<std::atomic<bool>>(false));
    if (!text || !scored) {
      std::fprintf(stderr, "transcribe failed\n");
      return 1;
    }
    if (!engine->unload_model()) return 1;
  }
  std::puts("load-transcribe-unload cycle done");
  return 0;
}
