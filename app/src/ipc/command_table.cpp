#include "ipc/command_table.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace app_lib::ipc {

CommandTable::CommandTable() {
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    const CommandName* command = &kCommandNames[i];
    entries_[i].command = command;
    entries_[i].handler = [command](Args&) -> Reply {
      return fail("Command " + std::string(command->name) + " is not available in this version yet");
    };
  }
  // first_[n] is the index of the first name of length n or more.
  std::size_t i = 0;
  for (std::size_t n = 0; n < first_.size(); ++n) {
    while (i < kCommandCount && kCommandNames[i].name.size() < n) ++i;
    first_[n] = i;
  }
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  const std::size_t n = name.size();
  if (n < kShortestName || n > kLongestName) return nullptr;
  const auto begin = entries_.begin() + static_cast<std::ptrdiff_t>(first_[n]);
  const auto end = entries_.begin() + static_cast<std::ptrdiff_t>(first_[n + 1]);
  auto it = std::lower_bound(begin, end, name, [](const Entry& e, std::string_view key) { return e.command->name < key; });
  return it != end && it->command->name == name ? &*it : nullptr;
}

void CommandTable::handle(std::string_view name, Handler handler) {
  auto* entry = const_cast<Entry*>(find(name));
  if (!entry) throw std::logic_error("no command is listed as " + std::string(name));
  if (entry->built) throw std::logic_error("command " + std::string(name) + " is registered twice");
  entry->handler = std::move(handler);
  entry->built = true;
}

std::size_t CommandTable::built_count() const {
  return static_cast<std::size_t>(std::ranges::count_if(entries_, [](const Entry& e) { return e.built; }));
}

}  // namespace app_lib::ipc
