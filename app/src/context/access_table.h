// Which window may call which command of the shell's groups and plugins. Fixed when the program
// is built; the shell checks every "plugin:" call against it before routing the call.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::context {

// Grants one command to the pages of one window (by label pattern) of the application's own origin.
struct CommandGrant {
  bool local = true;                // pages served from our own origin; no remote grants exist
  std::string window_pattern;       // a glob pattern over window labels
};

class AccessAuthority {
 public:
  // The table this program is built with: 154 plugin command keys, no denials, and application
  // commands left unchecked.
  static const AccessAuthority& configured();

  // The grants that let the window `window_label` (page from our own origin or not) call `key`
  // ("plugin:<group>|<command>"); empty when the call is not allowed.
  std::vector<CommandGrant> resolve_access(std::string_view key, std::string_view window_label, bool local_origin) const;

  // Whether application commands (bare names) are subject to the table: never in this program.
  bool checks_application_commands() const { return false; }

  std::size_t key_count() const { return allowed_.size(); }

 private:
  AccessAuthority();
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied_;
};

// The answer to a call the table refuses.
std::string not_allowed_text(std::string_view key);

}  // namespace app_lib::context
