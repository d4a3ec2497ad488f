#include "shell/web_engine_environment.h"

#include <array>
#include <cstdlib>

namespace app_lib::shell {

void keep_shader_cache_off_disk() {
  // The names Mesa reads for the cache's place and its use, the older GLSL spellings included.
  constexpr std::array<const char*, 4> chosen{"MESA_SHADER_CACHE_DISABLE", "MESA_SHADER_CACHE_DIR", "MESA_GLSL_CACHE_DISABLE", "MESA_GLSL_CACHE_DIR"};
  for (const char* name : chosen) {
    if (std::getenv(name)) return;
  }
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
}

}  // namespace app_lib::shell
