/*
 * Builds and searches the table that leads from a command name to its handler. The constructor
 * gives every listed name a placeholder that answers with an error, and add() replaces that
 * placeholder at most once per name. find() narrows the search to names of one length, then
 * searches those by halves, so it depends on the list being sorted by length and then bytes. The
 * table has no lock, and tasks on the blocking pool keep pointers to its entries, so it has to be
 * filled before dispatching starts and must outlive those tasks.
 */
#include "ipc/command_table.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace app_lib::ipc {

CommandTable::CommandTable() {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const CommandName* command = &kCommandNames[i];
    entries_[i].command = command;
    // The lambda captures a pointer into kCommandNames, which has static storage, so it stays
    // valid wherever the handler is copied. The entry keeps built == false, which is how add()
    // knows the placeholder may be replaced.
    entries_[i].handler = [command](Args&) -> Reply {
      return fail("Command " + std::string(command->name) + " is not available in this version yet");
    };
  }
  // first_[n] is the index of the first name of length n or more.
  std::size_t i = 0;
  // Both n and i only move forward, so one pass fills the index. With the shortest name at 7
  // bytes, first_[0] to first_[7] are 0; first_[48] is 386, the end of the longest group.
  for (std::size_t n = 0; n < first_.size(); ++n) {
    while (i < kCommandCount && kCommandNames[i].name.size() < n) ++i;
    first_[n] = i;
  }
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  const std::size_t n = name.size();
  // Besides skipping a pointless search, this keeps first_[n + 1] inside the array: n is at most
  // 47, and index 48 is the last of its 49 elements.
  if (n < kShortestName || n > kLongestName) return nullptr;
  const auto begin = entries_.begin() + static_cast<std::ptrdiff_t>(first_[n]);
  const auto end = entries_.begin() + static_cast<std::ptrdiff_t>(first_[n + 1]);
  auto it = std::lower_bound(begin, end, name, [](const Entry& e, std::string_view key) { return e.command->name < key; });
  // The test against end comes first because a length with no names gives an empty range, and a
  // key beyond the last name also lands on end.
  return it != end && it->command->name == name ? &*it : nullptr;
}

// The cast only takes off the const that find() added; entries_ itself is not const in this
// non-const member.
CommandTable::Entry* CommandTable::find_mutable(std::string_view name) { return const_cast<Entry*>(find(name)); }

// All checks come before the first write, so a command that is refused leaves its entry as it was.
void CommandTable::add(Command command) {
  const std::string name(command.name);
  Entry* entry = find_mutable(command.name);
  if (!entry) throw RegistrationError("no command is listed as " + name);
  if (entry->command->mode != command.mode) {
    throw RegistrationError("command " + name + " is declared " + (command.mode == Mode::Sync ? "synchronous" : "asynchronous") +
                            " but listed " + (entry->command->mode == Mode::Sync ? "synchronous" : "asynchronous"));
  }
  if (entry->command->area != command.area) {
    throw RegistrationError("command " + name + " is declared by area " + std::to_string(static_cast<int>(command.area)) +
                            " but belongs to area " + std::to_string(static_cast<int>(entry->command->area)));
  }
  if (entry->built) throw RegistrationError("command " + name + " is registered twice");
  if (!command.handler) throw RegistrationError("command " + name + " has no handler");
  entry->handler = std::move(command.handler);
  entry->keys = std::move(command.keys);
  entry->built = true;
}

// The difference between kCommandCount and this number is how many names still answer with the
// placeholder.
std::size_t CommandTable::built_count() const {
  return static_cast<std::size_t>(std::ranges::count_if(entries_, [](const Entry& e) { return e.built; }));
}

}  // namespace app_lib::ipc
