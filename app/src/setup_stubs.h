// Stand-ins for the calls start-up and the first-launch commands make into areas this build does
// not have yet. Each keeps the name, the namespace and the shape of the real call, so the area's
// own implementation replaces it by defining the same function and deleting the stand-in here;
// until then each does the least that is true of an area that is not there.
#pragma once

#include <future>
#include <memory>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recording_state.h"
#include "database/pool.h"
#include "shell/app_handle.h"
