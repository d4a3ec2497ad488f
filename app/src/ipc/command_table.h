// The one table of commands: every name of the fixed list, with the handler its module
// registered. Names whose module is not built yet answer that they are not available.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "ipc/command.h"
#include "ipc/command_names.h"

namespace app_lib::ipc {

using Handler = std::function<Reply(Args&)>;

class CommandTable {
 public:
  struct Entry {
    const CommandName* command = nullptr;
    Handler handler;
    bool built = false;
  };

  CommandTable();

  // Installs the handler of a listed command. Throws std::logic_error for a name that is not in
  // the list, or one that already has a handler: both are mistakes in the program.
  void handle(std::string_view name, Handler handler);

  // The entry with exactly this name, or null. Allocates nothing.
  const Entry* find(std::string_view name) const;

  // Number of commands whose module registered a handler.
  std::size_t built_count() const;

 private:
  std::array<Entry, kCommandCount> entries_;
  // entries_[first_[n] .. first_[n + 1]) are the names of n bytes.
  std::array<std::size_t, kLongestName + 2> first_{};
};

// The commands of this area that only forward to a neighbour.
void register_forwarding_commands(CommandTable& table);

// Registers every command of every module that is built.
void register_all_commands(CommandTable& table);

}  // namespace app_lib::ipc
