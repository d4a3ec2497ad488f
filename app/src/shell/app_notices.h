// What the user is told once about the program's own state when its window comes: a settings file
// that cannot be read (nothing is saved over it meanwhile), or a copy running without the data
// folder's lock. Kept in memory for the process's life until the pages take them, each told once;
// a new one is also announced with the "app-notice" event to the pages already showing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::ipc {
class CommandTable;
}

namespace app_lib::shell::app_notices {

inline constexpr std::string_view kSettingsUnreadable = "settings-unreadable";
inline constexpr std::string_view kWithoutLock = "without-lock";

struct Notice {
  std::string kind;
  // What the notice is about (a file's path), so that it is told once.
  std::string about;
  std::string title;
  std::string text;
};

// Adds the notice unless one of that kind about that thing was added before in this process;
// whether it was new.
bool tell(Notice notice);

// The notices not yet taken, oldest first; each is taken once.
std::vector<Notice> take();

// Called after each new notice (the program emits "app-notice" from it); replaces the one before.
void set_listener(std::function<void()> listener);

// For a test: the notices, their record of what was told and the listener as they were before.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

// take_app_notices: [{"kind", "about", "title", "text"}].
void register_commands(ipc::CommandTable& table);

}  // namespace app_lib::shell::app_notices
