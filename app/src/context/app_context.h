// The application context: the fixed description the desktop shell needs before its event loop
// starts (identity, window, security policy, pages).
#pragma once

#include "context/access_table.h"
#include "shell/desktop_shell.h"

namespace app_lib::context {

struct AppContext {
  // Answers every request of a window to the application's own origin.
  shell::PageSource pages;
  // Which window may call which shell and plugin command.
  const AccessAuthority* access = nullptr;
};

// Builds the context from constants; performs no input or output.
AppContext build();

}  // namespace app_lib::context
