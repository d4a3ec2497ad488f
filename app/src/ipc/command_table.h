// The one table of commands: every name of the fixed list, with the handler its module
// registered. Names whose module is not built yet answer that they are not available.
#pragma once

#include <array>
#include <stdexcept>
#include <string_view>

#include "ipc/command_kit.h"
#include "ipc/command_names.h"

namespace app_lib::ipc {

// A mistake in the program's own command declarations, found while the table is filled.
class RegistrationError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class CommandTable {
 public:
  struct Entry {
    const CommandName* command = nullptr;
    Handler handler;
    bool built = false;
    // The keys its module declared (Command::keys).
    std::vector<std::string> keys;
  };

  CommandTable();

  // Installs a command. Throws RegistrationError when its name is not listed, when its mode or
  // area differs from the list's, or when the name already has a handler.
  void add(Command command);

  // The entry with exactly this name, or null. Allocates nothing.
  const Entry* find(std::string_view name) const;

  // Number of commands whose module registered a handler.
  std::size_t built_count() const;

  // Every listed command, in the list's order (by length, then by name).
  const std::array<Entry, kCommandCount>& entries() const { return entries_; }

 private:
  Entry* find_mutable(std::string_view name);

  std::array<Entry, kCommandCount> entries_;
  // entries_[first_[n] .. first_[n + 1]) are the names of n bytes.
  std::array<std::size_t, kLongestName + 2> first_{};
};

}  // namespace app_lib::ipc
