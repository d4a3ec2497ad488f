#include "parakeet_engine/parakeet_engine.h"

namespace app_lib::parakeet_engine::parakeet_engine {

EngineSlot PARAKEET_ENGINE;

}  // namespace app_lib::parakeet_engine::parakeet_engine
