// The toolkit hooks' owner for a scope (shell/toolkit_calls.h).
#pragma once

#include "shell/toolkit_calls.h"

namespace app_lib::shell {

// The hooks' owner for a scope (a test's): while it lives the hooks are `calls` (none by
// default), and at its end the hooks from before it are back.
class ToolkitCallsScope {
 public:
  explicit ToolkitCallsScope(ToolkitCalls calls = {});
  ~ToolkitCallsScope();
  ToolkitCallsScope(const ToolkitCallsScope&) = delete;
  ToolkitCallsScope& operator=(const ToolkitCallsScope&) = delete;

 private:
  ToolkitCalls before_;
};

}  // namespace app_lib::shell
