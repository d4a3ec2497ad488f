// The desktop side of the companion-watch interface. There is no link to a watch here: the two
// watch switches and the announcement line are stored, the watch is reported unsupported, and the
// rest is read, checked and answered with no further effect.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "watch/watch.h"

namespace app_lib::ipc {
class CommandTable;
}

namespace brisel_core::watch {
// {"uploadFromWatch", "showReminders"}; read strictly: both keys with booleans, or an array of two.
void to_json(nlohmann::json& out, const WatchSettings& settings);
void from_json(const nlohmann::json& in, WatchSettings& settings);
}  // namespace brisel_core::watch

namespace app_lib::watch_capture {

struct NextMeeting {
  std::string title;
  double start_ms = 0;
  std::string place;
};
void from_json(const nlohmann::json& in, NextMeeting& meeting);

struct CardPerson {
  std::string name;
  bool agreed = false;
};
void from_json(const nlohmann::json& in, CardPerson& person);

void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::watch_capture
