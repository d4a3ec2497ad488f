// What live transcription needs of the Parakeet engine: the engine's operations and its
// process-wide slot. This build makes no Parakeet engine (parakeet_init leaves the slot empty);
// the engine area fills the slot with its own implementation of this interface.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "whisper/confidence.h"

namespace app_lib::parakeet_engine::parakeet_engine {

enum class QuantizationType { FP32, Int8 };

struct ModelStatus {
  enum class Kind { Available, Missing, Downloading, Error, Corrupted };
  Kind kind = Kind::Missing;
  bool is(Kind k) const { return kind == k; }
};

struct ModelInfo {
  std::string name;
  QuantizationType quantization = QuantizationType::FP32;
  ModelStatus status;
};

struct ScoredText {
  std::string text;
  std::optional<brisel_core::whisper::confidence::LineConfidence> confidence{};
};

// Every member is safe from any thread; loads are serialised by the engine.
class ParakeetEngine {
 public:
  virtual ~ParakeetEngine() = default;
  virtual bool is_model_loaded() = 0;
  virtual std::optional<std::string> get_current_model() = 0;
  virtual std::expected<std::vector<ModelInfo>, std::string> discover_models() = 0;
  virtual std::expected<void, std::string> load_model(const std::string& name) = 0;
  // 16 kHz mono; "No Parakeet model loaded. Please load a model first." without a model.
  virtual std::expected<ScoredText, std::string> transcribe_audio_scored(std::vector<float> audio) = 0;
};

// Empty until parakeet_init fills it, then never emptied. Users hold the mutex only to copy the
// reference out.
struct EngineSlot {
  std::mutex mutex;
  std::shared_ptr<ParakeetEngine> engine;

  std::shared_ptr<ParakeetEngine> get() {
    std::lock_guard lock(mutex);
    return engine;
  }
  void set(std::shared_ptr<ParakeetEngine> e) {
    std::lock_guard lock(mutex);
    engine = std::move(e);
  }
};
extern EngineSlot PARAKEET_ENGINE;

}  // namespace app_lib::parakeet_engine::parakeet_engine
