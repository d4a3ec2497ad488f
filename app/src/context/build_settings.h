// The settings a build carries for outside services (the update feed and its key, the usage-data
// address and key): constants of the build, empty unless it names them. Only a program built with
// the CMake option BRISEL_SETTINGS_FROM_ENVIRONMENT (off by default, whatever the build type) lets
// the environment replace them; the end-to-end tests run such a program against fakes on 127.0.0.1.
#pragma once

#include <string>

namespace app_lib::context::build_settings {

// From now on the environment may replace the build's settings. Called once, at the start of a
// program built with the option; nothing else calls it.
void allow_environment();

// `compiled`, or the value of the environment variable `variable` when the environment is allowed
// and the variable holds valid UTF-8.
std::string setting(const char* compiled, const char* variable);

}  // namespace app_lib::context::build_settings
